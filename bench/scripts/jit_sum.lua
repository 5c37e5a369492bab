local function sum(n)
  local s = 0
  for i = 1, n do
    s = s + i
  end
  return s
end
print(sum(130000000))
