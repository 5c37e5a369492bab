-- A float loop in a while, with a local declared in the body: a damped
-- oscillator stepped n times, summing the square of its position.
local function run(n)
  local x = 1.0
  local v = 0.0
  local e = 0.0
  local i = 0
  while i < n do
    local a = -x * 0.01 - v * 0.0001
    v = v + a
    x = x + v
    e = e + x * x
    i = i + 1
  end
  return e
end
print(math.floor(run(25000000) * 1000.0))
