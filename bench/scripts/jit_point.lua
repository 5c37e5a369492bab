local Point = {}
Point.__index = Point
local function new() return setmetatable({x = 0.0, y = 0.0}, Point) end
function Point:move(dx, dy)
  self.x = self.x + dx
  self.y = self.y + dy
  return self.x * self.y
end
local function walk(p, n)
  local s = 0.0
  for i = 1, n do
    s = s + p:move(0.5, 0.25) * 0.000001
    if p.x > 1000.0 then
      p.x = 0.0
      p.y = 0.0
    end
  end
  return s
end
print(walk(new(), 10000000) > 0.0)
