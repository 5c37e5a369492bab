local Circle = {}
Circle.__index = Circle
function Circle.new(r) return setmetatable({r = r}, Circle) end
function Circle:Area() return 3 * self.r * self.r end
local Rect = {}
Rect.__index = Rect
function Rect.new(w, h) return setmetatable({w = w, h = h}, Rect) end
function Rect:Area() return self.w * self.h end
local Square = {}
Square.__index = Square
function Square.new(s) return setmetatable({s = s}, Square) end
function Square:Area() return self.s * self.s end
local shapes = {Circle.new(2), Rect.new(2, 3), Square.new(4)}
local total = 0
for i = 0, 12000000 - 1 do
  total = total + shapes[i % 3 + 1]:Area()
end
print(total)
