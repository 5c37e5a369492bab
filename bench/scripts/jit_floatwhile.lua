local function integrate(n)
  local s = 0.0
  local h = 1.0 / n
  local i = 0
  while i < n do
    local x = (i + 0.5) * h
    s = s + 4.0 / (1.0 + x * x)
    i = i + 1
  end
  return s * h
end
local pi = integrate(20000000)
print(pi > 3.14159 and pi < 3.1416)
