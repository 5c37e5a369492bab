-- An object whose method updates two float fields, called n times from a
-- loop.
local Body = {}
Body.__index = Body
local function new() return setmetatable({x = 0.0, y = 0.0}, Body) end
function Body:move(dx, dy)
  self.x = self.x + dx
  self.y = self.y + dy
end
local function walk(b, n)
  for i = 1, n do
    b:move(0.001, 0.0003)
  end
  return n
end
local b = new()
walk(b, 12000000)
print(math.floor(b.x * 1000000.0), math.floor(b.y * 1000000.0))
