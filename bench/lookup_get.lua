-- wrk script: GET /v1/lookup?value=... over a rotating list of values.
-- Arguments after "--": the API key and the file of values, one per line.
local values = {}
local key = ""
local i = 0

function init(args)
  key = args[1]
  for line in io.lines(args[2]) do
    values[#values + 1] = line
  end
  i = math.random(#values)
end

function request()
  i = i + 1
  if i > #values then i = 1 end
  return wrk.format("GET", "/v1/lookup?value=" .. values[i],
                    {["Authorization"] = "Bearer " .. key})
end
