-- One FTP transfer with socket.ftp, streaming between a local file and the server:
--   client.lua get|put URL FILE [SOURCE_BLOCK]
-- The table forms with a file source or sink, so that memory stays flat whatever the size.
-- An upload reads its file in pieces of SOURCE_BLOCK bytes (absent: ftp.BLOCKSIZE, the size
-- the data connection sends at a time; "default": ltn12's own, sized for messages).
local ftp = require("socket.ftp")
local ltn12 = require("ltn12")

local mode, url, path, source_block = ...
if source_block ~= "default" then ltn12.BLOCKSIZE = tonumber(source_block) or ftp.BLOCKSIZE end
local ok, err
if mode == "get" then
  local sink = ltn12.sink.file(assert(io.open(path, "wb")))
  ok, err = ftp.get({ url = url, type = "i", sink = sink })
elseif mode == "put" then
  local source = ltn12.source.file(assert(io.open(path, "rb")))
  ok, err = ftp.put({ url = url, type = "i", source = source })
else
  error("usage: client.lua get|put URL FILE [SOURCE_BLOCK]")
end
if not ok then
  io.stderr:write(mode, " failed: ", tostring(err), "\n")
  os.exit(1)
end
