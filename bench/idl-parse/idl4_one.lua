-- idl4_one.lua ROOT FILE: one file with its includes in the IDL 4 mode, as a one-file command would
os.exit(require("orrery").parsefile(arg[2], { idl4 = true, incpath = { arg[1] } }) and 0 or 1)
