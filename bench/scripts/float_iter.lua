-- A float loop over k = 1..n, with locals declared in the body: Wallis'
-- product and the sum of 1 / (4 k^2).
local function run(n)
  local p = 1.0
  local s = 0.0
  for k = 1, n do
    local q = 4.0 * k * k
    local f = q / (q - 1.0)
    p = p * f
    s = s + 1.0 / q
  end
  return p * 1000.0 + s
end
print(math.floor(run(30000000) * 1000000000.0))
