local function Check(i)
  if i % 3 == 0 then error({code = 40, msg = "bad value"}) end
  return i
end
local caught = 0
local sum = 0
for i = 0, 5000000 - 1 do
  local ok, v = pcall(Check, i)
  if ok then sum = sum + v else caught = caught + 1 end
end
print(sum, caught)
