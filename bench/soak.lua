-- wrk script for bench/soak.sh: of every 20 requests, 16 GET lookups over a
-- rotating list of values, 3 POSTs of one 100-value body and 1 GET /v1/db.
-- Arguments after "--": the API key, the file of values (one per line, URL
-- encoded) and the file holding the POST body.
local values = {}
local key = ""
local body = ""
local i = 0
local n = 0

function init(args)
  key = args[1]
  for line in io.lines(args[2]) do
    values[#values + 1] = line
  end
  local f = assert(io.open(args[3], "rb"))
  body = f:read("*a")
  f:close()
  i = math.random(#values)
  n = math.random(20)
end

function request()
  n = n + 1
  local headers = {["Authorization"] = "Bearer " .. key}
  local slot = n % 20
  if slot == 0 then
    return wrk.format("GET", "/v1/db", headers)
  end
  if slot <= 3 then
    headers["Content-Type"] = "application/json"
    return wrk.format("POST", "/v1/lookup", headers, body)
  end
  i = i + 1
  if i > #values then i = 1 end
  return wrk.format("GET", "/v1/lookup?value=" .. values[i], headers)
end
