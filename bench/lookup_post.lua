-- wrk script: POST one fixed JSON body. Arguments after "--": the API key,
-- the path and the file holding the body.
function init(args)
  local f = assert(io.open(args[3], "rb"))
  wrk.method = "POST"
  wrk.path = args[2]
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Authorization"] = "Bearer " .. args[1]
  wrk.headers["Content-Type"] = "application/json"
end
