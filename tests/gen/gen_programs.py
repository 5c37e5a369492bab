#!/usr/bin/env python3
"""Random well-formed programs that carry their own expected output.

A program file holds many independent test functions T0, T1, ...; Main calls
each inside a try and prints a marker line "=K" before it, so the runner can
tell which test a difference belongs to.  Each test is built statement by
statement: a new statement is run at once on the model (interp below, with the
rules of pelkor_model) and kept only when the model can say for certain what it
does.  The program's expected output is what the model printed.

    gen_programs.py --seed S --tests N --out FILE.pk   (writes FILE.pk and FILE.expected)
"""

import argparse
import copy
import random
import sys

sys.dont_write_bytecode = True
import pelkor_model as M  # noqa: E402
from pelkor_model import Raise, Unmodelable


class BreakSig(Exception):
    pass


class ContinueSig(Exception):
    pass


class ReturnSig(Exception):
    def __init__(self, value):
        super().__init__()
        self.value = value


# ---------------------------------------------------------------------------
# The interpreter of the generated syntax (expressions and statements are
# tuples; see emit_expr and emit_stmt for their source form).

class Frame:
    def __init__(self, closure=None, this=None):
        self.vars = {}
        self.types = {}
        self.closure = closure
        self.this = this


class State:
    def __init__(self, program):
        self.program = program  # Program: functions and classes
        self.globals = {}
        self.out = []
        self.depth = 0
        self.steps = 0


def check_typed(typ, v):
    if typ is not None and M.kind(v) == "nil" and "typed-nil" in M.AVOID:
        raise Unmodelable("known fault: typed-nil")
    if typ is None or M.kind(v) == "nil":
        return
    if M.kind(v) != typ:
        raise Unmodelable("typed store of " + M.kind(v))


def lookup(st, fr, name):
    if name in fr.vars:
        return fr.vars[name]
    if fr.closure is not None and name in fr.closure.captured:
        return fr.closure.captured[name]
    if name in st.globals:
        return st.globals[name]
    raise Unmodelable("unknown name " + name)


def store(st, fr, name, v):
    if name in fr.vars:
        check_typed(fr.types.get(name), v)
        fr.vars[name] = v
    elif fr.closure is not None and name in fr.closure.captured:
        fr.closure.captured[name] = v
    elif name in st.globals:
        st.globals[name] = v
    else:
        raise Unmodelable("store to unknown " + name)


def container(st, fr, e):
    return fr.this if e[0] == "this" else ev(st, fr, e)


def get_field(obj, f):
    if isinstance(obj, M.Obj) and f in obj.entries:
        return obj.entries[f]
    if isinstance(obj, M.Inst) and f in obj.fields:
        return obj.fields[f]
    if isinstance(obj, M.ExcValue):
        return M.Int(obj.code) if f == "Code" else M.Str(obj.text)
    raise Unmodelable("field " + f)


def reaches(v, target, budget=None):
    """Whether target can be reached from v (a store that would make a cycle)."""
    budget = budget if budget is not None else [M.MAX_ITEMS]
    budget[0] -= 1
    if budget[0] < 0:
        raise Unmodelable("structure too large")
    if v is target:
        return True
    if isinstance(v, M.Arr):
        return any(reaches(x, target, budget) for x in v.items)
    if isinstance(v, M.Obj):
        return any(reaches(x, target, budget) for x in v.entries.values())
    if isinstance(v, M.Inst):
        return any(reaches(x, target, budget) for x in v.fields.values())
    if isinstance(v, M.Closure):
        return any(reaches(x, target, budget) for x in v.captured.values())
    return False


def no_cycle(container, v):
    # Values that hold themselves print and compare by rules of their own,
    # which the model leaves out.
    if reaches(v, container):
        raise Unmodelable("cycle")


def set_field(obj, f, v):
    no_cycle(obj, v)
    if isinstance(obj, M.Obj) and f in obj.entries:
        obj.entries[f] = v
    elif isinstance(obj, M.Inst) and f in obj.fields:
        obj.fields[f] = v
    else:
        raise Unmodelable("field store " + f)


def element_index(arr, i):
    if not isinstance(arr, M.Arr) or M.kind(i) != "int" or not 0 <= i[1] < len(arr.items):
        raise Unmodelable("element")
    return i[1]


def read_place(st, fr, t):
    if t[0] == "name":
        return lookup(st, fr, t[1])
    if t[0] == "field":
        return get_field(container(st, fr, t[1]), t[2])
    if t[0] == "index":
        arr = ev(st, fr, t[1])
        return arr.items[element_index(arr, ev(st, fr, t[2]))]
    raise AssertionError(t)


def update_place(st, fr, t, fn):
    """Reads the place once, stores fn(old): the place's parts are evaluated once."""
    if t[0] == "name":
        store(st, fr, t[1], fn(lookup(st, fr, t[1])))
    elif t[0] == "field":
        obj = container(st, fr, t[1])
        set_field(obj, t[2], fn(get_field(obj, t[2])))
    elif t[0] == "index":
        arr = ev(st, fr, t[1])
        k = element_index(arr, ev(st, fr, t[2]))
        v = fn(arr.items[k])
        no_cycle(arr, v)
        if arr.typed and M.kind(v) != arr.typed:
            raise Unmodelable("typed element store")
        arr.items[k] = v
    else:
        raise AssertionError(t)


def call_function(st, fn, args, this=None, closure=None):
    st.depth += 1
    if st.depth > 40:
        raise Unmodelable("deep")
    fr = Frame(closure, this)
    for (pname, ptype), a in zip(fn["params"], args):
        if ptype is not None and M.kind(a) not in ("nil", ptype):
            raise Unmodelable("argument kind")
        check_typed(ptype, a)
        fr.vars[pname] = a
        fr.types[pname] = ptype
    try:
        exec_block(st, fr, fn["body"])
        result = M.NIL
    except ReturnSig as r:
        result = r.value
    finally:
        st.depth -= 1
    if fn.get("ret") is not None and M.kind(result) not in ("nil", fn["ret"]):
        raise Unmodelable("result kind")
    return result


def constant_tree(e):
    """Operators over literals only: the folder may turn it into a literal."""
    if e[0] == "lit":
        return True
    if e[0] in ("not", "neg"):
        return constant_tree(e[1])
    if e[0] == "bin":
        return constant_tree(e[2]) and constant_tree(e[3])
    if e[0] == "tern":
        return all(constant_tree(x) for x in e[1:])
    return False


def may_fold(e):
    """Whether the folder (with local propagation) may turn e into a literal."""
    tag = e[0]
    if tag in ("lit", "name"):
        return True
    if tag in ("not", "neg"):
        return may_fold(e[1])
    if tag == "bin":
        if e[1] in ("&&", "||", "??") and may_fold(e[2]):
            return True
        return may_fold(e[2]) and may_fold(e[3])
    if tag == "tern":
        return may_fold(e[1])
    return False


def ev(st, fr, e):
    st.steps += 1
    if st.steps > 200000:
        raise Unmodelable("too long")
    tag = e[0]
    if tag == "lit":
        return e[1]
    if tag == "name":
        return lookup(st, fr, e[1])
    if tag in ("field", "index"):
        return read_place(st, fr, e)
    if tag == "bin":
        op = e[1]
        a = ev(st, fr, e[2])
        if op in ("&&", "||", "??"):
            return M.logical(op, a, lambda: ev(st, fr, e[3]))
        b = ev(st, fr, e[3])
        if op in M.COMPARE:
            return M.Bool(M.compare(a, b, op))
        return M.binary(op, a, b)
    if tag == "not":
        return M.Bool(not M.truthy(ev(st, fr, e[1])))
    if tag == "neg":
        return M.negate(ev(st, fr, e[1]))
    if tag == "tern":
        return ev(st, fr, e[2]) if M.truthy(ev(st, fr, e[1])) else ev(st, fr, e[3])
    if tag == "arr":
        # The elements are pushed from the last to the first; a literal of
        # float literals only is folded into a float array.
        items = list(reversed([ev(st, fr, x) for x in reversed(e[1])]))
        if e[1] and all(M.kind(v) == "float" for v in items):
            if all(x[0] == "lit" and not x[2].startswith("Math.") for x in e[1]):
                return M.Arr(items, "float")
            if all(may_fold(x) for x in e[1]):
                # The folder may or may not have made a float literal of each
                # (a propagated local only with optimisation: a fault of its own).
                raise Unmodelable("float array of folded constants")
        return M.Arr(items)
    if tag == "obj":
        return M.Obj({k: ev(st, fr, x) for k, x in e[1]})
    if tag == "typedarr":
        return M.Arr([M.Int(0) if e[2] == "int" else M.Float(0.0) for _ in range(e[1])], e[2])
    if tag == "call":
        args = [ev(st, fr, x) for x in e[2]]
        if e[1] == "H":
            return args[0]
        if e[1] == "Tr":
            st.out.append(M.display(args[0]) + "~")
            return args[1]
        return call_function(st, st.program.functions[e[1]], args)
    if tag == "callv":
        f = lookup(st, fr, e[1])
        args = [ev(st, fr, x) for x in e[2]]
        return call_function(st, {"params": [(p, None) for p in f.params], "body": f.body}, args, closure=f)
    if tag == "new":
        cls = st.program.classes[e[1]]
        args = [ev(st, fr, x) for x in e[2]]
        inst = M.Inst(e[1], {f: M.NIL for f in cls["fields"]})
        call_function(st, cls["methods"]["Constructor"], args, this=inst)
        return inst
    if tag == "method":
        obj = ev(st, fr, e[1])
        if not isinstance(obj, M.Inst):
            raise Unmodelable("method receiver")
        args = [ev(st, fr, x) for x in e[3]]
        return call_function(st, st.program.classes[obj.cls]["methods"][e[2]], args, this=obj)
    if tag == "lambda":
        captured = {}
        for n in e[3]:
            captured[n] = lookup(st, fr, n)
        return M.Closure(e[1], e[2], captured)
    raise AssertionError(tag)


def exec_block(st, fr, stmts):
    for s in stmts:
        exec_stmt(st, fr, s)


def exec_stmt(st, fr, s):
    st.steps += 1
    if st.steps > 200000:
        raise Unmodelable("too long")
    tag = s[0]
    if tag == "var":
        v = ev(st, fr, s[3])
        check_typed(s[2], v)
        fr.vars[s[1]] = v
        fr.types[s[1]] = s[2]
    elif tag == "assign":
        v = None

        def put(old):
            return v
        if s[1][0] == "name":
            x = s[2]
            if ("swap-text" in M.AVOID and x[0] == "bin" and x[1] in ("+", "*", "^", "|", "&") and
                    x[3] == s[1] and x[2][0] in ("lit", "name")):
                try:
                    v = ev(st, fr, x)
                except Raise:
                    raise Unmodelable("known fault: swap-text")
                store(st, fr, s[1][1], v)
                return
            store(st, fr, s[1][1], ev(st, fr, s[2]))
        elif s[1][0] == "field":
            obj = container(st, fr, s[1][1])
            set_field(obj, s[1][2], ev(st, fr, s[2]))
        else:
            arr = ev(st, fr, s[1][1])
            k = element_index(arr, ev(st, fr, s[1][2]))
            v = ev(st, fr, s[2])
            no_cycle(arr, v)
            if arr.typed and M.kind(v) != arr.typed:
                raise Unmodelable("typed element store")
            arr.items[k] = v
    elif tag == "compound":
        def op(old):
            # += and -= of the literal 1 or -1 compile to the increment forms,
            # which refuse anything but numbers with their own texts; so may
            # a value that the folder turns into that literal.
            v = ev(st, fr, s[3])
            if (s[2] in ("+", "-") and M.kind(v) == "int" and v[1] in (1, -1) and
                    M.kind(old) not in ("int", "float") and may_fold(s[3])):
                raise Unmodelable("+= 1 of " + M.kind(old))
            return M.binary(s[2], old, v)
        update_place(st, fr, s[1], op)
    elif tag == "incdec":
        def step(old):
            if M.kind(old) not in ("int", "float"):
                raise Unmodelable("++ of " + M.kind(old))
            return M.binary("+" if s[2] == "++" else "-", old, M.Int(1))
        update_place(st, fr, s[1], step)
    elif tag == "print":
        vals = [ev(st, fr, x) for x in s[1]]
        st.out.append("".join(M.display(v) for v in vals) + "\n")
    elif tag == "if":
        exec_block(st, fr, s[2] if M.truthy(ev(st, fr, s[1])) else s[3])
    elif tag == "while":
        while M.truthy(ev(st, fr, s[1])):
            try:
                exec_block(st, fr, s[2])
            except BreakSig:
                break
            except ContinueSig:
                pass
    elif tag == "for":
        fr.vars[s[1]] = M.Int(s[2])
        fr.types[s[1]] = None
        while M.truthy(M.Bool(M.compare(fr.vars[s[1]], ev(st, fr, s[3]), "<"))):
            try:
                exec_block(st, fr, s[4])
            except BreakSig:
                break
            except ContinueSig:
                pass
            fr.vars[s[1]] = M.binary("+", fr.vars[s[1]], M.Int(1))
    elif tag == "iter":
        lo, hi = s[2], s[3]
        for k in range(lo, hi + 1):
            fr.vars[s[1]] = M.Int(k)
            fr.types[s[1]] = None
            try:
                exec_block(st, fr, s[4])
            except BreakSig:
                break
            except ContinueSig:
                pass
    elif tag == "foreach":
        arr = ev(st, fr, s[2])
        if not isinstance(arr, M.Arr):
            raise Unmodelable("foreach over " + M.kind(arr))
        # Each step reads the element at the cursor: a store the body makes
        # (through another name for the array, too) is seen by a later step.
        i = 0
        while i < len(arr.items):
            fr.vars[s[1]] = arr.items[i]
            fr.types[s[1]] = None
            i += 1
            try:
                exec_block(st, fr, s[3])
            except BreakSig:
                break
            except ContinueSig:
                pass
    elif tag == "switch":
        v = ev(st, fr, s[1])
        if M.kind(v) != "int":
            raise Unmodelable("switch on " + M.kind(v))
        body = s[3]
        for labels, b in s[2]:
            if v[1] in labels:
                body = b
                break
        try:
            exec_block(st, fr, body)
        except BreakSig:
            pass
    elif tag == "try":
        try:
            try:
                exec_block(st, fr, s[1])
            except Raise as r:
                fr.vars[s[2]] = M.ExcValue(r.code, r.text)
                fr.types[s[2]] = None
                exec_block(st, fr, s[3])
        finally:
            # A finally block that itself raises is not generated.
            if s[4] is not None:
                exec_block(st, fr, s[4])
    elif tag == "return":
        raise ReturnSig(ev(st, fr, s[1]) if s[1] is not None else M.NIL)
    elif tag == "throw":
        raise Raise(s[1], s[2])
    elif tag == "expr":
        ev(st, fr, s[1])
    elif tag == "break":
        raise BreakSig()
    elif tag == "continue":
        raise ContinueSig()
    else:
        raise AssertionError(tag)


# ---------------------------------------------------------------------------
# Source text of the syntax.

def emit_expr(e):
    tag = e[0]
    if tag == "lit":
        return e[2]
    if tag == "name":
        return e[1]
    if tag == "this":
        return "this"
    if tag == "field":
        return emit_expr(e[1]) + "." + e[2]
    if tag == "index":
        return emit_expr(e[1]) + "[" + emit_expr(e[2]) + "]"
    if tag == "bin":
        return "(" + emit_expr(e[2]) + " " + e[1] + " " + emit_expr(e[3]) + ")"
    if tag == "not":
        return "!" + emit_expr(e[1])
    if tag == "neg":
        return "(-" + emit_expr(e[1]) + ")"
    if tag == "tern":
        return "(" + emit_expr(e[1]) + " ? " + emit_expr(e[2]) + " : " + emit_expr(e[3]) + ")"
    if tag == "arr":
        return "[" + ", ".join(emit_expr(x) for x in e[1]) + "]"
    if tag == "obj":
        return "{" + ", ".join(k + ": " + emit_expr(x) for k, x in e[1]) + "}"
    if tag == "typedarr":
        return "Array.Create(%d, Type.%s)" % (e[1], "Int" if e[2] == "int" else "Float")
    if tag in ("call", "callv"):
        return e[1] + "(" + ", ".join(emit_expr(x) for x in e[2]) + ")"
    if tag == "new":
        return "new " + e[1] + "(" + ", ".join(emit_expr(x) for x in e[2]) + ")"
    if tag == "method":
        return emit_expr(e[1]) + "." + e[2] + "(" + ", ".join(emit_expr(x) for x in e[3]) + ")"
    if tag == "lambda":
        return "fn(" + ", ".join(e[1]) + ") {\n" + emit_block(e[2], 2) + "    }"
    raise AssertionError(tag)


def emit_block(stmts, ind):
    return "".join(emit_stmt(s, ind) for s in stmts)


def emit_stmt(s, ind):
    p = "    " * ind
    tag = s[0]
    if tag == "var":
        kw = "let" if s[4] else "var"
        ty = (": " + s[2]) if s[2] else ""
        return "%s%s %s%s = %s;\n" % (p, kw, s[1], ty, emit_expr(s[3]))
    if tag == "assign":
        return "%s%s = %s;\n" % (p, emit_expr(s[1]), emit_expr(s[2]))
    if tag == "compound":
        return "%s%s %s= %s;\n" % (p, emit_expr(s[1]), s[2], emit_expr(s[3]))
    if tag == "incdec":
        return "%s%s%s;\n" % (p, emit_expr(s[1]), s[2])
    if tag == "print":
        return "%sConsole.WriteLine(%s);\n" % (p, ", ".join(emit_expr(x) for x in s[1]))
    if tag == "if":
        t = "%sif (%s) {\n%s%s}" % (p, emit_expr(s[1]), emit_block(s[2], ind + 1), p)
        if s[3]:
            t += " else {\n%s%s}" % (emit_block(s[3], ind + 1), p)
        return t + "\n"
    if tag == "while":
        return "%swhile (%s) {\n%s%s}\n" % (p, emit_expr(s[1]), emit_block(s[2], ind + 1), p)
    if tag == "for":
        return "%sfor (var %s = %d; %s < %s; %s++) {\n%s%s}\n" % (
            p, s[1], s[2], s[1], emit_expr(s[3]), s[1], emit_block(s[4], ind + 1), p)
    if tag == "iter":
        return "%siter (%s from %d to %d) {\n%s%s}\n" % (p, s[1], s[2], s[3], emit_block(s[4], ind + 1), p)
    if tag == "foreach":
        return "%sforeach (%s in %s) {\n%s%s}\n" % (p, s[1], emit_expr(s[2]), emit_block(s[3], ind + 1), p)
    if tag == "switch":
        t = "%sswitch (%s) {\n" % (p, emit_expr(s[1]))
        for labels, b in s[2]:
            t += "%s    case %s:\n%s%s        break;\n" % (p, ", ".join(str(x) for x in labels), emit_block(b, ind + 2), p)
        t += "%s    default:\n%s%s        break;\n%s}\n" % (p, emit_block(s[3], ind + 2), p, p)
        return t
    if tag == "try":
        t = "%stry {\n%s%s} catch (%s) {\n%s%s}" % (p, emit_block(s[1], ind + 1), p, s[2], emit_block(s[3], ind + 1), p)
        if s[4] is not None:
            t += " finally {\n%s%s}" % (emit_block(s[4], ind + 1), p)
        return t + "\n"
    if tag == "return":
        return "%sreturn%s;\n" % (p, "" if s[1] is None else " " + emit_expr(s[1]))
    if tag == "throw":
        return '%sthrow (%d, "%s");\n' % (p, s[1], s[2])
    if tag == "expr":
        return "%s%s;\n" % (p, emit_expr(s[1]))
    if tag == "break":
        return p + "break;\n"
    if tag == "continue":
        return p + "continue;\n"
    raise AssertionError(tag)


def emit_function(name, fn):
    params = ", ".join(n + (": " + t if t else "") for n, t in fn["params"])
    ret = (": " + fn["ret"]) if fn.get("ret") else ""
    return "fn %s(%s)%s {\n%s}\n" % (name, params, ret, emit_block(fn["body"], 1))


# ---------------------------------------------------------------------------
# Literals: the values at the edges of each kind.

INT_EDGES = [0, 1, -1, 2, 3, 7, 10, 100, 127, 128, -128, 255, 32767, 32768, 65536,
             (1 << 31) - 1, 1 << 31, -(1 << 31), (1 << 60) - 1, 1 << 60, -(1 << 60), -(1 << 60) - 1,
             (1 << 62), (1 << 63) - 1, -(1 << 63), -(1 << 63) + 1]
FLOAT_EDGES = [0.0, -0.0, 0.5, 1.0, -1.5, 2.5, 0.1, 3.14159265, 1e20, 1e-7, 1.7976931348623157e308,
               5e-324, 123456789.125, -2.75]
STRINGS = ["", "a", "ab", "x y", "0", "false", "nil", "long text here", "\u00e9t\u00e9"]
CHARS = [ord("a"), ord("Z"), ord("0"), ord(" "), 0xE9]


def int_text(n):
    if n == M.INT64_MIN:
        return "(-9223372036854775807 - 1)"
    return "(%d)" % n if n < 0 else str(n)


def float_text(x):
    t = repr(x)
    if t.startswith("-"):
        return "(" + t + ")"
    return t


def lit_int(n):
    return ("lit", M.Int(n), int_text(n), "int")


class Program:
    def __init__(self):
        self.functions = {}
        self.classes = {}
        self.order = []  # source text of declarations


# ---------------------------------------------------------------------------
# The generator.

class Ctx:
    """Where a statement is generated: the places it may read and write."""

    def __init__(self, jit=False, in_loop=False):
        self.places = []  # dicts: expr, static, write, typed
        self.jit = jit
        self.in_loop = in_loop
        self.counter = 0

    def fork(self, in_loop=None):
        c = Ctx(self.jit, self.in_loop if in_loop is None else in_loop)
        c.places = list(self.places)
        c.counter = self.counter
        return c

    def add(self, expr, static, write=True, typed=None):
        self.places.append({"expr": expr, "static": static, "write": write, "typed": typed})


class Gen:
    def __init__(self, rng, k, prog):
        self.r = rng
        self.k = k
        self.prog = prog
        self.names = 0

    def fresh(self, base):
        self.names += 1
        return "%s%d" % (base, self.names)

    # Literals -------------------------------------------------------------
    def literal(self, want=None):
        r = self.r
        kinds = ["int", "int", "float", "string", "char", "bool", "nil"] if want is None else [want]
        k = r.choice(kinds)
        if k == "int":
            return lit_int(r.choice(INT_EDGES) if r.random() < 0.5 else r.randint(-20, 20))
        if k == "float":
            c = r.random()
            if c < 0.08:
                return ("lit", M.Float(float("nan")), "Math.NaN", "float")
            if c < 0.16:
                return ("lit", M.Float(float("inf")), "Math.Infinity", "float")
            x = r.choice(FLOAT_EDGES) if r.random() < 0.6 else r.randint(-40, 40) / 4.0
            return ("lit", M.Float(x), float_text(x), "float")
        if k == "string":
            s = r.choice(STRINGS)
            return ("lit", M.Str(s), '"%s"' % s, "string")
        if k == "char":
            c = r.choice(CHARS)
            return ("lit", M.Char(c), "'%s'" % chr(c), "char")
        if k == "bool":
            b = r.random() < 0.5
            return ("lit", M.Bool(b), "true" if b else "false", "bool")
        return ("lit", M.NIL, "nil", "nil")

    # Expressions ----------------------------------------------------------
    def hide(self, e):
        return ("call", "H", [e])

    def leaf(self, ctx, want=None):
        r = self.r
        cands = [p for p in ctx.places if want is None or p["static"] in (want, "any")]
        if ctx.jit:
            cands = [p for p in ctx.places if p["static"] == (want or p["static"]) and p["static"] in ("int", "float")]
        c = r.random()
        if cands and c < 0.55:
            p = r.choice(cands)
            return p["expr"], p["static"]
        if ctx.jit:
            e = self.literal(want or r.choice(["int", "int", "float"]))
            if e[3] == "float" and r.random() < 0.7:
                x = r.randint(-12, 12) / 2.0
                e = ("lit", M.Float(x), float_text(x), "float")
            return e, e[3]
        e = self.literal(want if want in ("int", "float", "string", "bool") else None)
        if c < 0.8:
            return self.hide(e), "any"
        return e, e[3]

    def operand(self, ctx, depth, arith, bits=False):
        e, s = self.expr(ctx, depth - 1)
        ok = ("int", "any") if bits else ("int", "float", "any")
        # Only a call is unknown to the analyser for certain: it narrows the
        # type of a name with each store.
        if arith and not ctx.jit and (s not in ok or (s == "any" and e[0] != "call")):
            return self.hide(e), "any"
        return e, s

    def expr(self, ctx, depth, want=None):
        r = self.r
        if depth <= 0 or r.random() < 0.3:
            return self.leaf(ctx, want)
        if ctx.jit:
            return self.jit_expr(ctx, depth, want)
        c = r.random()
        if c < 0.35:
            op = r.choice(["+", "+", "-", "*", "/", "%", "^^", "&", "|", "^", "<<", ">>", ">>>"])
            a, sa = self.operand(ctx, depth, op != "+", op in M.BITS)
            b, sb = self.operand(ctx, depth, op != "+", op in M.BITS)
            if op == "+" and "string" not in (sa, sb):
                if sa not in ("int", "float", "any"):
                    a, sa = self.hide(a), "any"
                if sb not in ("int", "float", "any"):
                    b, sb = self.hide(b), "any"
            if op == "^^" and "float" in (sa, sb):
                op = "*"
            if op in ("/", "%") and b[0] == "lit" and M.kind(b[1]) in ("int", "float") and b[1][1] == 0:
                b = self.hide(b)
            st = "any"
            if op == "+" and "string" in (sa, sb):
                st = "string"
            elif sa in ("int", "float") and sb in ("int", "float"):
                st = "float" if "float" in (sa, sb) else "int"
            return ("bin", op, a, b), st
        if c < 0.5:
            op = r.choice(M.COMPARE)
            a, sa = self.expr(ctx, depth - 1)
            b, sb = self.expr(ctx, depth - 1)
            nums = ("int", "float")
            if sa != "any" and sb != "any" and sa != sb and not (sa in nums and sb in nums):
                b = self.hide(b)
            return ("bin", op, a, b), "bool"
        if c < 0.7:
            op = r.choice(["&&", "||", "??", "&&", "||"])
            a, _ = self.expr(ctx, depth - 1)
            b, _ = self.expr(ctx, depth - 1)
            if r.random() < 0.5:
                # The right operand a literal: the form the folder looks at.
                b = self.literal()
            return ("bin", op, a, b), "mixed"
        if c < 0.77:
            a, _ = self.expr(ctx, depth - 1)
            return ("not", a), "bool"
        if c < 0.82:
            a, sa = self.expr(ctx, depth - 1, "int")
            return ("neg", a if sa in ("int", "float") else self.hide(a)), sa if sa in ("int", "float") else "any"
        if c < 0.9:
            cnd, _ = self.expr(ctx, depth - 1)
            a, _ = self.expr(ctx, depth - 1)
            b, _ = self.expr(ctx, depth - 1)
            return ("tern", cnd, a, b), "mixed"
        if c < 0.95:
            tag = "t%d" % r.randint(0, 9)
            a, _ = self.expr(ctx, depth - 1)
            return ("call", "Tr", [("lit", M.Str(tag), '"%s"' % tag, "string"), a]), "any"
        if c < 0.98:
            items = [self.expr(ctx, depth - 1)[0] for _ in range(r.randint(0, 3))]
            return ("arr", items), "array"
        s, _ = self.leaf(ctx)
        return ("bin", "+", ("lit", M.Str("s"), '"s"', "string"), s), "string"

    def jit_expr(self, ctx, depth, want):
        r = self.r
        want = want or r.choice(["int", "int", "float"])
        if want == "int":
            op = r.choice(["+", "-", "*", "*", "/", "%", "&", "|", "^", "<<", ">>"])
            a, _ = self.expr(ctx, depth - 1, "int")
            if op in ("<<", ">>") and r.random() < 0.7:
                b = lit_int(r.randint(0, 63))
            elif op == "*" and r.random() < 0.5:
                b = lit_int(r.choice([2, 4, 8, 1024, 3, -2]))
            else:
                b, _ = self.expr(ctx, depth - 1, "int")
            if op in ("/", "%") and b[0] == "lit" and b[1][1] == 0:
                b = lit_int(7)
            return ("bin", op, a, b), "int"
        op = r.choice(["+", "-", "*", "/"])
        a, _ = self.expr(ctx, depth - 1, "float")
        b, _ = self.expr(ctx, depth - 1, "float")
        if op == "/" and b[0] == "lit" and b[1][1] == 0.0:
            b = ("lit", M.Float(0.5), "0.5", "float")
        return ("bin", op, a, b), "float"

    def cond(self, ctx, depth=2):
        if ctx.jit:
            a, s = self.expr(ctx, depth - 1, "int")
            b, _ = self.expr(ctx, depth - 1, "int")
            return ("bin", self.r.choice(M.COMPARE), a, b)
        return self.expr(ctx, depth)[0]

    # Statements -----------------------------------------------------------
    def writable(self, ctx):
        return [p for p in ctx.places if p["write"]]

    def value_for(self, ctx, p, depth=2):
        want = p["typed"] or (p["static"] if p["static"] not in ("any", "mixed") else None)
        if want in ("int", "float") or ctx.jit:
            e, s = self.expr(ctx, depth, want)
        else:
            e, s = self.leaf(ctx, want) if want else self.expr(ctx, depth)
        if want and s != want and not (s == "any" and e[0] == "call"):
            e = self.hide(e) if not ctx.jit else e
        if p["typed"] and self.r.random() < 0.1 and not ctx.jit:
            e = self.hide(("lit", M.NIL, "nil", "nil"))
        if want is None and e[0] != "call" and not ctx.jit:
            # A store of a known type would narrow the name for the analyser.
            e = self.hide(e)
        return e

    def simple(self, ctx, allow_break=False):
        r = self.r
        c = r.random()
        w = self.writable(ctx)
        if allow_break and c < 0.1:
            return ("if", self.cond(ctx), [(r.choice([("break",), ("continue",)]))], [])
        if c < 0.3 or not w:
            if ctx.jit:
                return None
            return ("print", [self.label()] + [self.expr(ctx, 3)[0] for _ in range(r.randint(1, 2))])
        p = r.choice(w)
        if c < 0.55:
            return ("assign", p["expr"], self.value_for(ctx, p))
        if c < 0.85:
            if p["static"] in ("int", "float") or p["typed"] in ("int", "float") or ctx.jit:
                want = p["typed"] or p["static"]
                op = r.choice(["+", "-", "*"] + (["&", "|", "^", "<<", ">>", "/", "%"] if want == "int" else ["/"]))
                e, s = self.expr(ctx, 2, want)
                if s != want and not ctx.jit:
                    e = self.hide(e)
            elif p["static"] == "string":
                op = "+"
                e = self.expr(ctx, 2)[0]
            elif p["static"] in ("any", "mixed"):
                op = r.choice(["+", "+", "-", "*", "/", "%", "&", "|", "<<", "^^"])
                e, s = self.expr(ctx, 2)
                if e[0] != "call":
                    e = self.hide(e)
            else:
                return ("assign", p["expr"], self.value_for(ctx, p))
            return ("compound", p["expr"], op, e)
        numeric = p["static"] in ("int", "float", "any") or p["typed"] in ("int", "float")
        if numeric and c < 0.92 and p["expr"][0] == "name":
            # `x = -x`, negated in its slot when x is a local.
            return ("assign", p["expr"], ("neg", p["expr"]))
        if numeric:
            return ("incdec", p["expr"], r.choice(["++", "--"]))
        return ("assign", p["expr"], self.value_for(ctx, p))

    def label(self):
        self.names += 1
        t = "L%d: " % self.names
        return ("lit", M.Str(t), '"%s"' % t, "string")

    def block(self, ctx, n, allow_break=False):
        out = []
        for _ in range(n):
            s = self.simple(ctx, allow_break)
            if s is not None:
                out.append(s)
        return out

    def declare(self, ctx):
        r = self.r
        name = self.fresh("v")
        c = r.random()
        if c < 0.3:
            typ = r.choice(["int", "int", "float", "string", "bool"])
            if typ in ("int", "float"):
                e, s = self.expr(ctx, 2, typ)
            else:
                e, s = self.leaf(ctx, typ)
            if s != typ and not (s == "any" and e[0] == "call"):
                e = self.hide(e)
            if r.random() < 0.2:
                e = self.hide(("lit", M.NIL, "nil", "nil"))
            ctx.add(("name", name), typ, True, typ)
            return ("var", name, typ, e, False)
        if c < 0.45:
            e, s = self.expr(ctx, 3)
            ctx.add(("name", name), s, False)
            return ("var", name, None, e, True)
        if c < 0.6:
            items = [self.expr(ctx, 2)[0] for _ in range(r.randint(1, 4))]
            ctx.add(("name", name), "array", False)
            for i in range(len(items)):
                ctx.add(("index", ("name", name), lit_int(i) if r.random() < 0.7 else self.hide(lit_int(i))), "mixed")
            return ("var", name, None, ("arr", items), False)
        if c < 0.68:
            n = r.randint(1, 4)
            typ = r.choice(["int", "float"])
            ctx.add(("name", name), "array", False)
            for i in range(n):
                ctx.add(("index", ("name", name), lit_int(i)), typ, True, typ)
            return ("var", name, None, ("typedarr", n, typ), False)
        if c < 0.8:
            fields = [("v", self.expr(ctx, 2)[0]), ("w", self.expr(ctx, 2)[0])]
            ctx.add(("name", name), "object", False)
            ctx.add(("field", ("name", name), "v"), "mixed")
            ctx.add(("field", ("name", name), "w"), "mixed")
            return ("var", name, None, ("obj", fields), False)
        # The analyser widens an untyped local's type with every store, so
        # the generator takes it as unknown.
        e, s = self.expr(ctx, 2)
        if e[0] != "call":
            e = self.hide(e)
        ctx.add(("name", name), "any")
        return ("var", name, None, e, False)

    # Sometimes a loop's bound held in a local (`i < n`, a test of two
    # locals), an int known only at run time or a float.  The local is not
    # offered to the body, so no store makes the loop long.
    def local_bound(self, bound):
        r = self.r
        if r.random() < 0.6:
            return [], bound
        n = self.fresh("n")
        if r.random() < 0.3:
            x = r.choice([0.5, 1.5, 2.5, -0.5])
            bound = ("lit", M.Float(x), float_text(x), "float")
        elif bound[0] != "call":
            bound = self.hide(bound)
        return [("var", n, None, bound, False)], ("name", n)

    def loop(self, ctx):
        r = self.r
        c = r.random()
        inner = ctx.fork(in_loop=True)
        body_n = r.randint(1, 3)
        if c < 0.3:
            i = self.fresh("i")
            bound = r.choice([0, 0, 1, 2, 3, 5])
            inner.add(("name", i), "int", False)
            body = self.block(inner, body_n) + [("incdec", ("name", i), "++")]
            pre, bound = self.local_bound(lit_int(bound))
            return pre + [("var", i, None, lit_int(0), False),
                          ("while", ("bin", "<", ("name", i), bound), body)]
        if c < 0.6:
            i = self.fresh("i")
            inner.add(("name", i), "int", False)
            bound = lit_int(r.choice([0, 1, 2, 4]))
            if r.random() < 0.3:
                bound = self.hide(bound)
            pre, bound = self.local_bound(bound)
            return pre + [("for", i, r.choice([0, 0, 1]), bound, self.block(inner, body_n, True))]
        if c < 0.8:
            i = self.fresh("k")
            inner.add(("name", i), "int", False)
            lo = r.randint(-2, 3)
            return [("iter", i, lo, lo + r.randint(-1, 3), self.block(inner, body_n, True))]
        x = self.fresh("x")
        arrs = [p for p in ctx.places if p["static"] == "array" and p["expr"][0] == "name"]
        if arrs and r.random() < 0.6:
            src = r.choice(arrs)["expr"]
            inner.places = [p for p in inner.places if not (p["expr"][0] == "index" and p["expr"][1] == src)]
        else:
            src = ("arr", [self.expr(ctx, 1)[0] for _ in range(r.randint(0, 3))])
        inner.add(("name", x), "any", False)
        return [("foreach", x, src, self.block(inner, body_n, True))]

    def hoist_probe(self, ctx):
        """A loop-invariant expression over typed locals that may hold nil, in
        a loop that may run zero times."""
        r = self.r
        q, t, i = self.fresh("q"), self.fresh("t"), self.fresh("i")
        init = lit_int(r.randint(-5, 5))
        if r.random() < 0.5:
            init = self.hide(r.choice([("lit", M.NIL, "nil", "nil"), init]))
        op = r.choice(["*", "+", "-", "/", "%", "&", "<<"])
        k = lit_int(r.choice([1, 2, 3, 4] if op in ("/", "%") else [0, 1, 2, 3, 4]))
        body = [("assign", ("name", t), ("bin", "+", ("name", t), ("bin", "+", ("bin", op, ("name", q), k), lit_int(1)))),
                ("incdec", ("name", i), "++")]
        stmts = [("var", q, "int", init, True), ("var", t, None, lit_int(0), False),
                 ("var", i, None, lit_int(0), False),
                 ("while", ("bin", "<", ("name", i), lit_int(r.choice([0, 0, 1, 3]))), body),
                 ("print", [self.label(), ("name", t)])]
        e = self.fresh("e")
        return [("try", stmts, e, [("print", [self.label(), ("field", ("name", e), "Code")])], None)]

    def guarded(self, ctx):
        """A try around statements that may raise."""
        r = self.r
        inner = ctx.fork()
        body = self.block(inner, r.randint(1, 3))
        c = r.random()
        if c < 0.3:
            body.append(("throw", r.randint(1, 99), r.choice(["boom", "bad", "x"])))
        elif c < 0.6:
            body.append(("print", [self.label(), ("bin", r.choice(["/", "%", "*", "-"]), self.hide(self.expr(ctx, 2)[0]),
                                                  self.hide(r.choice([lit_int(0), ("lit", M.NIL, "nil", "nil"), self.literal()])))]))
        e = self.fresh("e")
        catch = [("print", [self.label(), ("field", ("name", e), "Code"), ("lit", M.Str(" "), '" "', "string"),
                            ("field", ("name", e), "Error")])]
        fin = [("print", [self.label()])] if r.random() < 0.5 else None
        return [("try", body, e, catch, fin)]

    def top_statement(self, ctx, tk):
        r = self.r
        c = r.random()
        if c < 0.18:
            return [self.declare(ctx)]
        if c < 0.4:
            return [self.simple(ctx)]
        if c < 0.5:
            cnd = self.cond(ctx)
            return [("if", cnd, self.block(ctx.fork(), r.randint(1, 2)), self.block(ctx.fork(), r.randint(0, 2)))]
        if c < 0.62:
            return self.loop(ctx)
        if c < 0.68:
            subj = r.choice([self.hide(lit_int(r.randint(0, 4))), lit_int(r.randint(0, 4))])
            ints = [p for p in ctx.places if p["static"] == "int" and not p["typed"]]
            if ints and r.random() < 0.5:
                subj = r.choice(ints)["expr"]
            cases = [([1], self.block(ctx.fork(), 1)), ([2, 3], self.block(ctx.fork(), 1))]
            if "switch-uaf" not in M.AVOID and r.random() < 0.5:
                # A local of its own in a case, and a store of it.
                name = self.fresh("c")
                w = self.writable(ctx)
                body = [("var", name, None, self.hide(self.literal()), True)]
                if w:
                    body.append(("assign", r.choice(w)["expr"], ("call", "H", [("name", name)])))
                cases[r.randint(0, 1)][1][:0] = body
            return [("switch", subj, cases, self.block(ctx.fork(), 1))]
        if c < 0.78:
            return self.guarded(ctx)
        if c < 0.83:
            return self.hoist_probe(ctx)
        if c < 0.93 and tk.functions:
            name = r.choice(tk.functions)
            fn = self.prog.functions[name]
            args = []
            for pn, pt in fn["params"]:
                if not pt:
                    args.append(self.expr(ctx, 2)[0])
                    continue
                same = [p["expr"] for p in ctx.places if p["static"] == pt]
                c2 = r.random()
                if c2 < 0.1:
                    args.append(self.hide(("lit", M.NIL, "nil", "nil")))
                elif c2 < 0.3 and same:
                    args.append(r.choice(same))
                else:
                    args.append(self.literal(pt))
            call = ("call", name, args)
            if r.random() < 0.5:
                e = self.fresh("e")
                return [("try", [("print", [self.label(), call])], e,
                         [("print", [self.label(), ("field", ("name", e), "Code"),
                                     ("lit", M.Str(" "), '" "', "string"), ("field", ("name", e), "Error")])], None)]
            return [("print", [self.label(), call])]
        if c < 0.97:
            # A closure over the locals visible here.
            caps = [p for p in ctx.places if p["expr"][0] == "name" and not p["expr"][1].startswith("g")]
            f = self.fresh("f")
            inner = Ctx()
            names = []
            for p in caps:
                names.append(p["expr"][1])
                inner.add(p["expr"], p["static"], p["write"] and not p["typed"] and p["static"] == "any")
                if p["static"] == "array" or p["static"] == "object":
                    inner.places.extend(q for q in ctx.places if q["expr"][0] != "name" and q["expr"][1] == p["expr"])
            inner.add(("name", "a"), "any", True)
            body = self.block(inner, r.randint(1, 3)) + [("return", self.expr(inner, 2)[0])]
            ctx.add(("name", f), "function", False)
            out = [("var", f, None, ("lambda", ["a"], body, names), True)]
            for _ in range(r.randint(1, 3)):
                out.append(("print", [self.label(), ("callv", f, [self.expr(ctx, 1)[0]])]))
            return out
        if tk.cls:
            objs = [p for p in ctx.places if p["static"] == "instance"]
            if not objs or r.random() < 0.3:
                o = self.fresh("o")
                ctx.add(("name", o), "instance", False)
                # Its fields, read and written through the local.
                ctx.add(("field", ("name", o), "v"), "mixed")
                ctx.add(("field", ("name", o), "w"), "mixed")
                return [("var", o, None, ("new", tk.cls, [self.expr(ctx, 1)[0], self.expr(ctx, 1)[0]]), True),
                        ("print", [self.label(), ("name", o)])]
            o = r.choice(objs)["expr"]
            m = r.choice(["M0", "M1"])
            return [("print", [self.label(), ("method", o, m, [self.expr(ctx, 1)[0]]), ("lit", M.Str(" "), '" "', "string"), o])]
        return [self.simple(ctx)]

    # Helper functions and classes of one test --------------------------------
    def typed_function(self, name):
        r = self.r
        params = [("a", "int"), ("b", r.choice(["int", "float"])), ("c", r.choice(["int", "float"]))]
        ret = r.choice(["int", "int", "float"])
        ctx = Ctx(jit=True)
        for pn, pt in params:
            ctx.add(("name", pn), pt, False)
        body = []
        for _ in range(r.randint(1, 3)):
            t = self.fresh("t")
            typ = r.choice(["int", "int", "float"])
            body.append(("var", t, typ, self.expr(ctx, 2, typ)[0], False))
            ctx.add(("name", t), typ, True, typ)
        for _ in range(r.randint(0, 2)):
            c = r.random()
            inner = ctx.fork(in_loop=True)
            if c < 0.5:
                i = self.fresh("i")
                inner.add(("name", i), "int", False)
                bound = lit_int(r.choice([0, 1, 3])) if r.random() < 0.6 else ("bin", "&", ("name", "a"), lit_int(3))
                body.append(("for", i, 0, bound, self.block(inner, r.randint(1, 2))))
            elif c < 0.8:
                body.append(("if", self.cond(ctx), self.block(ctx.fork(), 1), self.block(ctx.fork(), 1)))
            else:
                body.extend(self.block(ctx, 1))
        body.append(("return", self.expr(ctx, 2, ret)[0]))
        return {"params": params, "ret": ret, "body": body}

    def recursive_function(self, name, typed):
        r = self.r
        ctx = Ctx(jit=typed)
        t = "int" if typed else None
        ctx.add(("name", "n"), "int", False)
        ctx.add(("name", "acc"), "int" if typed else "any", False)
        step = self.expr(ctx, 2, "int" if typed else None)[0]
        depth_arg = ("bin", "-", ("name", "n"), lit_int(1))
        if r.random() < 0.5:
            rec = ("return", ("call", name, [depth_arg, step]))
        else:
            rec = ("return", ("bin", r.choice(["+", "-", "^"]) if typed else "+",
                              ("call", name, [depth_arg, ("name", "acc")]), step))
        body = [("if", ("bin", "<=", ("name", "n"), lit_int(0)), [("return", ("name", "acc"))], []), rec]
        return {"params": [("n", t), ("acc", t)], "ret": t, "body": body}

    def method(self):
        ctx = Ctx()
        ctx.add(("field", ("this",), "v"), "any")
        ctx.add(("field", ("this",), "w"), "any")
        ctx.add(("name", "x"), "any", True)
        body = self.block(ctx, self.r.randint(1, 3)) + [("return", self.expr(ctx, 2)[0])]
        return {"params": [("x", None)], "body": body}


class TestKit:
    def __init__(self):
        self.functions = []
        self.cls = None


def build_test(rng, k, prog, state):
    """One test function T<k>: its helpers, its body, its call from Main."""
    g = Gen(rng, k, prog)
    tk = TestKit()
    decls = []
    for j in range(rng.randint(0, 2)):
        name = "J%d_%d" % (k, j)
        c = rng.random()
        fn = g.typed_function(name) if c < 0.6 else g.recursive_function(name, c < 0.8)
        prog.functions[name] = fn
        tk.functions.append(name)
        decls.append(emit_function(name, fn))
    if rng.random() < 0.4:
        cls = "C%d" % k
        ctor = {"params": [("a", None), ("b", None)],
                "body": [("assign", ("field", ("this",), "v"), ("name", "a")),
                         ("assign", ("field", ("this",), "w"), ("name", "b"))]}
        methods = {"Constructor": ctor, "M0": g.method(), "M1": g.method()}
        prog.classes[cls] = {"fields": ["v", "w"], "methods": methods}
        tk.cls = cls
        src = "class %s {\n    var v = nil;\n    var w = nil;\n" % cls
        for mn, mf in methods.items():
            src += "    " + emit_function(mn, mf).replace("\n", "\n    ").rstrip() + "\n"
        decls.append(src + "}\n")
    ctx = Ctx()
    params = []
    args = []
    for i in range(rng.randint(0, 3)):
        pn = "p%d" % i
        params.append((pn, None))
        args.append(g.literal())
        ctx.add(("name", pn), "any", True)
    for i in range(rng.randint(0, 2)):
        gn = "g%d_%d" % (k, i)
        lit = g.literal()
        decls.append("global %s = %s;\n" % (gn, lit[2]))
        state.globals[gn] = lit[1]
        ctx.add(("name", gn), "mixed")
    fr = Frame()
    for (pn, _), a in zip(params, args):
        fr.vars[pn] = a[1]
    body = []
    ended = False
    for _ in range(rng.randint(4, 12)):
        for attempt in range(12):
            saved_ctx = ctx.fork()
            saved_ctx.places = list(ctx.places)
            stmts = g.top_statement(ctx, tk)
            stmts = [s for s in stmts if s is not None]
            trial_state = State(prog)
            trial_state.globals, trial_state.out, trial_fr = copy.deepcopy((state.globals, state.out, fr))
            try:
                exec_block(trial_state, trial_fr, stmts)
            except Unmodelable:
                ctx.places = saved_ctx.places
                continue
            except Raise as e:
                if rng.random() < 0.9:
                    ctx.places = saved_ctx.places
                    continue
                trial_state.out.append("!%d %s\n" % (e.code, e.text))
                ended = True
            except (BreakSig, ContinueSig, ReturnSig, RecursionError, MemoryError):
                ctx.places = saved_ctx.places
                continue
            state.globals, state.out = trial_state.globals, trial_state.out
            fr = trial_fr
            body.extend(stmts)
            break
        if ended:
            break
    fn = {"params": params, "body": body}
    decls.append(emit_function("T%d" % k, fn))
    call = "T%d(%s)" % (k, ", ".join(a[2] for a in args))
    return "".join(decls), call


def build_program(seed, tests, avoid=(), only=None):
    M.AVOID = set(avoid)
    rng = random.Random(seed)
    prog = Program()
    state = State(prog)
    parts = ["// generated: seed %d, %d tests\n" % (seed, tests),
             "fn H(x) {\n    return x;\n}\n",
             'fn Tr(t, v) {\n    Console.Write(t, "~");\n    return v;\n}\n']
    calls = []
    expected = []
    for k in range(tests):
        state.out = []
        src, call = build_test(rng, k, prog, state)
        if only is not None and k != only:
            continue
        parts.append(src)
        # Each test's output ends with a line break, so that the next marker
        # starts a line even after a partial line of Tr output.
        calls.append('    Console.WriteLine("=%d");\n    try {\n        %s;\n    } catch (e) {\n'
                     '        Console.WriteLine("!", e.Code, " ", e.Error);\n    }\n'
                     '    Console.WriteLine("");\n' % (k, call))
        expected.append("=%d\n" % k + "".join(state.out) + "\n")
    parts.append("fn Main() {\n" + "".join(calls) + "    return 0;\n}\n")
    return "".join(parts), "".join(expected)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--tests", type=int, default=50)
    ap.add_argument("--out", required=True)
    ap.add_argument("--avoid", default=",".join(M.KNOWN_FAULTS), help="known faults to step around (comma list, or none)")
    ap.add_argument("--only", type=int, default=None, help="write test K alone (to replay one fault)")
    a = ap.parse_args()
    src, exp = build_program(a.seed, a.tests, [x for x in a.avoid.split(",") if x and x != "none"], a.only)
    with open(a.out, "w") as f:
        f.write(src)
    with open(a.out[:-3] + ".expected" if a.out.endswith(".pk") else a.out + ".expected", "w") as f:
        f.write(exp)


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    main()
