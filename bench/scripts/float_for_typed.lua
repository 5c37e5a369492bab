-- A float loop in a for, with locals declared in the body: the midpoint rule
-- for the integral of 4 / (1 + x^2) over [0, 1], in n steps.
local function run(n)
  local h = 1.0 / n
  local s = 0.0
  for i = 0, n - 1 do
    local x = (i + 0.5) * h
    local y = 4.0 / (1.0 + x * x)
    s = s + y
  end
  return s * h
end
print(math.floor(run(30000000) * 1000000000000.0))
