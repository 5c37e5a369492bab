"""The language rules the generated programs are checked against, in one place.

Values, truthiness, the binary operators, comparison, the text form used by
concatenation and the display form used by printing.  Everything here follows
the language's own rules; anything those rules leave open raises Unmodelable,
and the generator then drops the statement that reached it.
"""

import math
import struct

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
SMALL_INT_MIN = -(1 << 60)
SMALL_INT_MAX = (1 << 60) - 1


# Faults that a run can be told to step around (--avoid), so that it finds the
# others: the generator treats their cases as unmodelable.  All are mended; the
# names stay so that a regression can be isolated.
#   div-kinds: / and % with a non-number operand (every form makes the
#              zero-divisor test first).
#   typed-nil: a typed local or parameter that holds nil (loop-invariant code
#              motion, and identities such as x * 1 or x * 2^k, trusted the
#              declared type).
#   swap-text: x = c op x rewritten as x op= c swapped the operands.
#   switch-uaf: a switch on a literal folded to one case freed the other
#              cases' locals while the folder still referred to their names
#              (only a sanitizer sees it).
KNOWN_FAULTS = ()
AVOID = set()


class Unmodelable(Exception):
    """The rules do not fix the result with certainty."""


class Raise(Exception):
    """A runtime error or a thrown value: code and text."""

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text


# Values.  Scalars are tuples (kind, payload); arrays, objects and instances
# are mutable records so that aliasing behaves as it does in the language.
def Int(n):
    return ("int", wrap(n))


def Float(x):
    return ("float", float(x))


# Sizes past which the generator drops a statement, so that no program grows
# without bound (a string or array doubled in a loop, a shared part copied).
MAX_TEXT = 4096
MAX_ITEMS = 2000


def Str(s):
    if len(s) > MAX_TEXT:
        raise Unmodelable("text too long")
    return ("string", s)


def Char(cp):
    return ("char", cp)


def Bool(b):
    return ("bool", bool(b))


NIL = ("nil", None)


class Arr:
    def __init__(self, items, typed=None):
        self.items = items  # model values
        self.typed = typed  # None, "int" or "float"


class Obj:
    def __init__(self, entries):
        self.entries = entries  # dict name -> value, insertion order


class Inst:
    def __init__(self, cls, fields):
        self.cls = cls  # class name
        self.fields = fields  # dict field -> value, declaration order


class Closure:
    def __init__(self, params, body, captured, name="null"):
        self.params = params
        self.body = body
        self.captured = captured  # its own bindings, changed by its stores
        self.name = name


class ExcValue:
    def __init__(self, code, text):
        self.code = code
        self.text = text


def kind(v):
    if isinstance(v, Arr):
        return "array"
    if isinstance(v, Obj):
        return "object"
    if isinstance(v, Inst):
        return "instance"
    if isinstance(v, Closure):
        return "function"
    if isinstance(v, ExcValue):
        return "instance"
    return v[0]


INT_LIKE = ("int", "char", "bool")
NUMERIC = ("int", "char", "bool", "float")


def wrap(n):
    n &= (1 << 64) - 1
    return n - (1 << 64) if n >= (1 << 63) else n


def int_payload(v):
    k = v[0]
    if k == "int" or k == "char":
        return v[1]
    if k == "bool":
        return 1 if v[1] else 0
    raise AssertionError(k)


def to_float(v):
    if v[0] == "float":
        return v[1]
    return float(int_payload(v))


def truthy(v):
    k = kind(v)
    if k in ("int", "char"):
        return v[1] != 0
    if k == "bool":
        return v[1]
    if k == "float":
        return v[1] != 0.0  # NaN is true
    if k == "string":
        return len(v[1]) > 0
    if k == "array":
        return len(v.items) > 0
    if k == "object":
        return len(v.entries) > 0
    if k == "nil":
        return False
    return True


def type_name(v):
    return kind(v)


# Text forms.
def is_neg_nan(x):
    return math.isnan(x) and struct.pack(">d", x)[0] & 0x80


def fmt_g(x, digits):
    if math.isnan(x):
        return "-nan" if is_neg_nan(x) else "nan"
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    return "%.*g" % (digits, x)


def format_number(x):
    """The text form of a float (concatenation)."""
    if math.isfinite(x) and -9e18 <= x <= 9e18 and x == int(x):
        return str(int(x))
    return fmt_g(x, 6)


def utf8(cp):
    try:
        return chr(cp)
    except (ValueError, OverflowError):
        raise Unmodelable("char")


def text_of(v):
    """The text a value contributes to a concatenation."""
    k = kind(v)
    if k == "nil":
        return "null"
    if k == "int":
        return str(v[1])
    if k == "bool":
        return "true" if v[1] else "false"
    if k == "char":
        return utf8(v[1])
    if k == "float":
        return format_number(v[1])
    if k == "string":
        return v[1]
    if k == "array":
        return "[array]"
    if k == "object":
        return "[object]"
    if k == "function":
        return v.name
    return "[unknown]"


def display(v, depth=0, path=(), budget=None):
    """The display form written by printing; a value met again on the path
    being printed is cut to "..."."""
    budget = budget if budget is not None else [MAX_ITEMS]
    budget[0] -= 1
    if budget[0] < 0:
        raise Unmodelable("print too large")
    if depth >= 64:
        return "..."
    k = kind(v)
    if k == "int":
        return str(v[1])
    if k == "bool":
        return "true" if v[1] else "false"
    if k == "char":
        return utf8(v[1])
    if k == "nil":
        return "nil"
    if k == "float":
        return fmt_g(v[1], 15)
    if k == "string":
        return v[1]
    if k in ("array", "object", "instance"):
        if any(v is p for p in path):
            return "..."
        path = path + (v,)
    if k == "array":
        return "[" + ", ".join(display(e, depth + 1, path, budget) for e in v.items) + "]"
    if k == "object":
        return "{" + ", ".join(n + ": " + display(e, depth + 1, path, budget) for n, e in v.entries.items()) + "}"
    if k == "instance" and isinstance(v, Inst):
        return "Instance: " + v.cls + ", {" + ", ".join(display(e, depth + 1, path, budget) for e in v.fields.values()) + "}"
    raise Unmodelable("display of " + k)


# Deep copies (array + x, object + object).
def clone(v, budget=None):
    budget = budget if budget is not None else [MAX_ITEMS]
    budget[0] -= 1
    if budget[0] < 0:
        raise Unmodelable("copy too large")
    return _clone(v, budget)


def _clone(v, budget):
    if isinstance(v, Arr):
        return Arr([clone(e, budget) for e in v.items], v.typed)
    if isinstance(v, Obj):
        return Obj({n: clone(e, budget) for n, e in v.entries.items()})
    if isinstance(v, Inst):
        return Inst(v.cls, {n: clone(e, budget) for n, e in v.fields.items()})
    if isinstance(v, (Closure, ExcValue)):
        return v
    if v[0] == "int" or v[0] == "bool" or v[0] == "char" or v[0] == "float" or v[0] == "string" or v[0] == "nil":
        return v
    raise Unmodelable("clone")


# Equality and comparison.
def values_equal(a, b):
    if a is b:
        return True
    ka, kb = kind(a), kind(b)
    if ka != kb:
        return False
    if ka in INT_LIKE:
        return int_payload(a) == int_payload(b)
    if ka == "float":
        return a[1] == b[1]
    if ka == "string":
        return a[1] == b[1]
    if ka == "nil":
        return True
    if ka == "array":
        return len(a.items) == len(b.items) and all(values_equal(x, y) for x, y in zip(a.items, b.items))
    if ka == "object":
        return len(a.entries) == len(b.entries) and all(
            n in b.entries and values_equal(x, b.entries[n]) for n, x in a.entries.items())
    if ka == "instance" and isinstance(a, Inst):
        return a.cls == b.cls and all(values_equal(x, y) for x, y in zip(a.fields.values(), b.fields.values()))
    return False


def same_value(a, b):
    """The same Value word: tagged scalars by payload, cells by identity."""
    if isinstance(a, tuple) and isinstance(b, tuple):
        if a[0] != b[0]:
            return False
        if a[0] == "int":
            return SMALL_INT_MIN <= a[1] <= SMALL_INT_MAX and a[1] == b[1]
        if a[0] in ("bool", "char", "nil"):
            return a[1] == b[1]
        return False  # floats and strings are cells of their own
    return a is b


def _order(c, op):
    # c < 0, 0 or > 0
    return {"==": c == 0, "!=": c != 0, "<": c < 0, ">": c > 0, "<=": c <= 0, ">=": c >= 0}[op]


def compare(a, b, op):
    ka, kb = kind(a), kind(b)
    if same_value(a, b):
        return op in ("==", "<=", ">=")
    if ka in NUMERIC and kb in NUMERIC:
        if ka != "float" and kb != "float":
            x, y = int_payload(a), int_payload(b)
        else:
            x, y = to_float(a), to_float(b)
            if math.isnan(x) or math.isnan(y):
                return op == "!="
        return _order((x > y) - (x < y), op)
    if ka == kb:
        if ka == "string":
            x, y = a[1].encode(), b[1].encode()
            return _order((x > y) - (x < y), op)
        if ka == "array":
            if op in ("==", "!="):
                eq = len(a.items) == len(b.items) and all(values_equal(x, y) for x, y in zip(a.items, b.items))
                return eq if op == "==" else not eq
            if any(isinstance(x, (Arr, Obj)) for x in a.items + b.items):
                raise Unmodelable("ordering of nested arrays")
            for x, y in zip(a.items, b.items):
                if compare(x, y, "<"):
                    return op in ("<", "<=", "!=")
                if compare(y, x, "<"):
                    return op in (">", ">=", "!=")
            c = (len(a.items) > len(b.items)) - (len(a.items) < len(b.items))
            return _order(c, op)
        if ka == "nil":
            return op == "=="
        return op == "!="
    return op == "!="


# Binary operators.
ARITH = ("+", "-", "*", "/", "%", "^^")
BITS = ("&", "|", "^", "<<", ">>", ">>>")
COMPARE = ("==", "!=", "<", ">", "<=", ">=")


def int_pow(base, exp):
    if exp < 0:
        if base == 1:
            return 1
        if base == -1:
            return -1 if exp & 1 else 1
        return 0
    result = 1
    while exp:
        if exp & 1:
            result = wrap(result * base)
        base = wrap(base * base)
        exp >>= 1
    return result


def int_op(op, x, y):
    if op == "+":
        return wrap(x + y)
    if op == "-":
        return wrap(x - y)
    if op == "*":
        return wrap(x * y)
    if op == "/":
        if y == 0:
            raise Raise(1, "Division by zero")
        if x == INT64_MIN and y == -1:
            return INT64_MIN
        q = abs(x) // abs(y)
        return wrap(q if (x < 0) == (y < 0) else -q)
    if op == "%":
        if y == 0:
            raise Raise(2, "Modulo by zero")
        if x == INT64_MIN and y == -1:
            return 0
        r = abs(x) % abs(y)
        return r if x >= 0 else -r
    if op == "^^":
        return int_pow(x, y)
    if op == "&":
        return wrap(x & y)
    if op == "|":
        return wrap(x | y)
    if op == "^":
        return wrap(x ^ y)
    s = y & 63
    if op == "<<":
        return wrap(x << s)
    if op == ">>":
        return x >> s
    if op == ">>>":
        return wrap((x & ((1 << 64) - 1)) >> s)
    raise AssertionError(op)


def float_op(op, x, y):
    if math.isnan(x) and math.isnan(y) and is_neg_nan(x) != is_neg_nan(y):
        # The sign of the result is the first operand's on this hardware, and
        # the operand order of fused forms is not fixed by the rules.
        raise Unmodelable("two NaNs of different signs")
    if op == "+":
        return x + y
    if op == "-":
        return x - y
    if op == "*":
        return x * y
    if op == "/":
        if y == 0.0:
            raise Raise(1, "Division by zero")
        return x / y
    if op == "%":
        if y == 0.0:
            raise Raise(2, "Modulo by zero")
        if math.isinf(x) or math.isnan(x) or math.isnan(y):
            raise Unmodelable("fmod of a special value")
        return math.fmod(x, y)
    raise Unmodelable("float " + op)


def divisor_reads_as_zero(b):
    """The zero test of / and %, made before the operand kinds are looked at:
    a number, char or bool that is zero, and every other kind (it reads as 0)."""
    kb = kind(b)
    if kb == "float":
        return b[1] == 0.0
    if kb in INT_LIKE:
        return int_payload(b) == 0
    return True


def binary(op, a, b):
    ka, kb = kind(a), kind(b)
    if op in ("/", "%") and "div-kinds" in AVOID and not (ka in NUMERIC and kb in NUMERIC):
        raise Unmodelable("known fault: div-kinds")
    if op in ("/", "%") and divisor_reads_as_zero(b):
        raise Raise(1, "Division by zero") if op == "/" else Raise(2, "Modulo by zero")
    if op in ARITH and ka == "float" and kb == "float":
        return Float(float_op(op, a[1], b[1]))
    if op == "+":
        if ka == "char" and kb == "char":
            return Str(utf8(a[1]) + utf8(b[1]))
        if ka == "object" and kb == "object":
            r = clone(a)
            for n, e in b.entries.items():
                r.entries[n] = e
            return r
        if ka == "array":
            if a.typed:
                raise Unmodelable("typed array +")
            r = clone(a)
            r.typed = None
            if kb == "array":
                r.items.extend(b.items)
            else:
                r.items.append(b)
            if len(r.items) > 256:
                raise Unmodelable("array too long")
            return r
    if ka in INT_LIKE and kb in INT_LIKE:
        return Int(int_op(op, int_payload(a), int_payload(b)))
    if op in BITS:
        raise Raise(3, "Operator '%s' requires integer operands (got %s and %s)" % (op, type_name(a), type_name(b)))
    if ka in NUMERIC and kb in NUMERIC:
        return Float(float_op(op, to_float(a), to_float(b)))
    if op == "+":
        return Str(text_of(a) + text_of(b))
    raise Raise(3, "Operator '%s' is not supported between %s and %s" % (op, type_name(a), type_name(b)))


def logical(op, a, b_thunk):
    """&&, || and ??: the right operand is evaluated only when needed."""
    if op == "&&":
        return b_thunk() if truthy(a) else Bool(False)
    if op == "||":
        return Bool(True) if truthy(a) else b_thunk()
    if op == "??":
        return b_thunk() if kind(a) == "nil" else a
    raise AssertionError(op)


def negate(v):
    k = kind(v)
    if k == "int":
        return Int(-v[1])
    if k == "float":
        return Float(-v[1])
    raise Raise(3, "Cannot negate non-numeric value (got %s)" % type_name(v))
