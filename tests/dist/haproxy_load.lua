-- wrk script for the load-balancer test: GET lookups over a rotating list
-- of values, every fifth request a POST batch of them. Every response must
-- be a 200; done() prints the count of responses, of others, the first
-- other one, and wrk's socket errors.
-- Arguments after "--": the API key.
local threads = {}
local values = {"198.51.100.7", "evil.example", "2001:db8:bad::1",
                "192.0.2.53", "nothing.example", "c2.botnet.test",
                "republished.example"}
local batch = '{"values":["198.51.100.7","evil.example","10.0.0.1",' ..
              '"republished.example"]}'
local key = ""
local i = 0

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  key = args[1]
  responses = 0
  others = 0
  first_other = ""
end

-- A pause between requests on each connection keeps the load to a few
-- thousand requests a second: steady traffic through every change, without
-- taking the machine's cores from everything else.
function delay()
  return 2
end

function request()
  i = i + 1
  local headers = {["Authorization"] = "Bearer " .. key}
  if i % 5 == 0 then
    headers["Content-Type"] = "application/json"
    return wrk.format("POST", "/v1/lookup", headers, batch)
  end
  return wrk.format("GET", "/v1/lookup?value=" .. values[i % #values + 1],
                    headers)
end

function response(status, headers, body)
  responses = responses + 1
  if status ~= 200 then
    others = others + 1
    if first_other == "" then
      first_other = status .. " " .. string.sub(body, 1, 120)
    end
  end
end

function done(summary, latency, requests)
  local total, bad, first = 0, 0, ""
  for _, t in ipairs(threads) do
    total = total + t:get("responses")
    bad = bad + t:get("others")
    if first == "" then first = t:get("first_other") end
  end
  local e = summary.errors
  io.write(string.format(
      "load: responses %d others %d errors %d %d %d %d first \"%s\"\n",
      total, bad, e.connect, e.read, e.write, e.timeout, first))
end
