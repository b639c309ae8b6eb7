-- Base64 of a file through ltn12 in 64 KiB chunks: file source, mime filter, file sink.
-- encode.lua INPUT OUTPUT [wrap]
local ltn12 = require("ltn12")
local mime = require("mime")

local input, output, wrapped = arg[1], arg[2], arg[3] == "wrap"
ltn12.BLOCKSIZE = 65536
local filter = mime.encode("base64")
if wrapped then filter = ltn12.filter.chain(filter, mime.wrap()) end
local src = ltn12.source.chain(ltn12.source.file(io.open(input, "rb")), filter)
local ok, err = ltn12.pump.all(src, ltn12.sink.file(io.open(output, "wb")))
if not ok then
  io.stderr:write("encode.lua: ", tostring(err), "\n")
  os.exit(1)
end
