-- orrery: the IDL front-end's entry module.
module("orrery")

VERSION = "1.0.5"
