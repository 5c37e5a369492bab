// Call, member and constructor checks of pass CHECK_TYPES.  Classes whose
// parent chain is unknown are never checked; calls through `super` neither.
#include "frontend/check_call.h"

#include <cstdio>
#include <cstring>

#include "core/modules.h"
#include "frontend/analyser_scopes.h"
#include "frontend/check_expr.h"
#include "frontend/infer_expr.h"
#include "frontend/suggest.h"

namespace pelkor {

namespace {

// HostFunctionList takes no size argument and writes as if its buffer had this many bytes, so an
// array passed to it must be declared with this constant.
constexpr size_t HOST_LIST_BYTES = 256;
constexpr int32_t SIGNATURE_ARGS = 6;  // argument masks of a builtin signature

bool IsNilLiteral(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_NIL;
}

const char* IdentifierName(const AstNode* node) {
    if (node == nullptr || node->type != AST_IDENTIFIER) return nullptr;
    return node->identifier.name;
}

// The parameters a call is checked against.
struct Parameters {
    const int32_t* masks;  // null: every parameter is any value
    int32_t count;
    int32_t required;
};

// Required parameters are those without the optional bit (all of them
// without a type list); -1 carries the bit, so an untyped `x?` is optional.
Parameters ParametersOf(const AstNode* fn) {
    const FunctionNode& f = fn->function;
    Parameters p = {f.paramTypes, f.paramCount, f.paramCount};
    if (f.paramTypes == nullptr) return p;
    p.required = 0;
    for (int32_t i = 0; i < f.paramCount; i++)
        if (!(uint32_t(f.paramTypes[i]) & PARAM_OPTIONAL)) p.required++;
    return p;
}

// Both ends are inclusive. With three typed parameters of which the last carries the optional bit,
// required is 2 and count is 3, so calls with 2 or 3 arguments fit and calls with 1 or 4 do not.
bool CountFits(const Parameters& p, int32_t count) {
    return count >= p.required && count <= p.count;
}

// The buffer must hold SUGGESTION_TEXT_BYTES. Callers print the hint straight after the full stop
// of their message, so any separating space has to come from the hint itself.
void Suggest(const char* candidate, char* hint) {
    SuggestionText(candidate, hint, SUGGESTION_TEXT_BYTES);
}

// Argument counts of a method of a known class (also a static one).
void CheckMethodCount(AstNode* call, const ClassInfo* row, const char* name,
                      const AstNode* method) {
    Parameters p = ParametersOf(method);
    int32_t count = call->call.argCount;
    if (CountFits(p, count)) return;
    // When nothing is optional the range shrinks to one number, and the message says "2" rather
    // than "2-2".
    if (p.required == p.count) {
        ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d arguments, got %d.\n",
                    row->name, name, p.count, count);
    } else {
        ReportError(call, DIAG_ARG_COUNT, "Method '%s.%s' expects %d-%d arguments, got %d.\n",
                    row->name, name, p.required, p.count, count);
    }
}

// Step 1: a method on a receiver of a known class.  True when it applied.
bool CheckReceiverCall(AnalyserState* state, AstNode* call, AstNode* object, const char* name) {
    const ClassInfo* row = ClassOfExpr(state, object);
    // False hands the call on to the next step in CheckMemberCall. An unresolved class must take
    // this way out, since a name missing from its row may come from a parent that is not known.
    if (row == nullptr || row->unresolved || name == nullptr) return false;
    // A method has its argument count checked, while a field of that name is let through unchecked
    // because it may hold a callable value. Only a name that is neither is reported, and in all
    // three cases the step counts as applied.
    if (const AstNode* method = FindClassMethod(row, name)) {
        CheckMethodCount(call, row, name, method);
    } else if (!ClassHasField(row, name)) {
        char hint[SUGGESTION_TEXT_BYTES];
        Suggest(SuggestClassMember(row, name), hint);
        ReportError(call, DIAG_UNDECLARED_FIELD, "Class '%s' has no method '%s'.%s\n", row->name,
                    name, hint);
    }
    return true;
}

// Step 2: `Class.Method(...)`.  True when it applied.
bool CheckStaticCall(AnalyserState* state, AstNode* call, const AstNode* object, const char* name) {
    const char* className = IdentifierName(object);
    if (className == nullptr || name == nullptr) return false;
    const ClassInfo* row = FindClassRowByName(state, className);
    if (row == nullptr || row->unresolved) return false;
    const AnalysisSymbol* s = LookupSymbol(state->currentScope, className);
    // A nearer symbol can reuse the class name. When the scope resolves the name to a node other
    // than the class's own, the call is not a static one, and CheckModuleCall gets its turn.
    if (s != nullptr && s->node != row->node) return false;
    const AstNode* method = FindClassMethod(row, name);
    // The node type is tested before `function.isStatic` is read, because a class's method list
    // can also hold constants, as RowHasName shows.
    if (method == nullptr || method->type != AST_FUNCTION) return false;
    if (!method->function.isStatic) {
        ReportError(call, DIAG_MISSING_RECEIVER,
                    "'%s.%s' is an instance method and needs a receiver. Call it on an instance, "
                    "or declare it 'fn static %s(...)'.\n",
                    row->name, name, name);
        // The step ends here, so a call without a receiver gets this one error and no second one
        // about its argument count.
        return true;
    }
    CheckMethodCount(call, row, name, method);
    return true;
}

void CheckModuleArguments(AnalyserState* state, AstNode* call, const char* module, const char* name,
                          const MemberSignature& sig) {
    int32_t count = call->call.argCount;
    // Too few arguments must return before the type loop below, which reads `args[i]` for required
    // parameters without testing argCount again.
    if (count < sig.required) {
        ReportError(call, DIAG_ARG_COUNT, "%s.%s expects at least %d arguments, got %d.\n", module,
                    name, sig.required, count);
        return;
    }
    if (count > sig.maximum) {
        if (sig.maximum > 0) {
            ReportError(call, DIAG_ARG_COUNT, "%s.%s expects at most %d arguments, got %d.\n",
                        module, name, sig.maximum, count);
        } else {
            ReportError(call, DIAG_ARG_COUNT, "%s.%s takes no arguments, got %d.\n", module, name,
                        count);
        }
        return;
    }
    if (sig.params == nullptr) return;
    // Optional arguments are not type-checked, and the cap keeps the index within the signature's
    // masks. With 2 required and 4 allowed, arguments 1 and 2 are checked; with 8 required, the
    // first 6 are.
    int32_t typed = sig.required < SIGNATURE_ARGS ? sig.required : SIGNATURE_ARGS;
    for (int32_t i = 0; i < typed; i++) {
        uint32_t m = sig.params[i];
        AstNode* arg = call->call.args[i];
        uint32_t t = InferExprType(state, arg);
        // 0 marks an unchecked parameter in the tables.
        if (m == 0 || m == TYPE_ANY || t == TYPE_ANY || t == MASK_UNKNOWN) continue;
        // An argument that may be nil passes whatever its other bits say, so a value of string or
        // nil given to an int parameter is not reported here.
        if ((t & TYPE_NIL) || IsArgumentCompatible(t, m)) continue;
        ReportError(arg, DIAG_TYPE_ERROR, "Argument %d to %s.%s: expected %s, got %s.\n", i + 1,
                    module, name, TypeText(m).text, TypeText(t).text);
    }
}

// Step 3: a function of a builtin or host module.
void CheckModuleCall(AnalyserState* state, AstNode* call, const AstNode* object, AstNode* nameNode,
                     const char* name) {
    const char* module = IdentifierName(object);
    // A symbol of the program with the same name as a module hides the module, so the call is not
    // measured against the module's tables.
    if (module == nullptr || name == nullptr || IsProgramSymbol(state, module)) return;
    MemberSignature sig;
    // A known signature settles the call. Without one, CheckModuleMember reports a name the module
    // lacks. A name that does exist in a builtin module but has no signature is then reported as
    // not being a function, while a host function without a signature passes silently.
    if (LookupMemberSignature(module, name, &sig)) {
        CheckModuleArguments(state, call, module, name, sig);
        return;
    }
    if (CheckModuleMember(state, nameNode, object, name)) return;
    if (FindBuiltinModule(module) >= 0) {
        ReportError(nameNode, DIAG_TYPE_ERROR, "'%s.%s' is not a function.\n", module, name);
    }
}

// The steps run from the most specific to the least, and the first that applies ends the check, so
// one call is not judged by two rules. A computed member name gives a null `name`, which the three
// steps decline, leaving such calls unchecked.
void CheckMemberCall(AnalyserState* state, AstNode* call) {
    AstNode* callee = call->call.callee;
    AstNode* object = callee->member.object;
    const char* name = StringLiteralName(callee->member.name);
    if (CheckReceiverCall(state, call, object, name)) return;
    if (CheckStaticCall(state, call, object, name)) return;
    CheckModuleCall(state, call, object, callee->member.name, name);
}

bool IsTypedArray(uint32_t mask) { return (mask & TYPE_ARRAY) && (mask & ELEMENT_BITS); }

// Two typed arrays fit when they share an element bit, so an array of int fits a parameter typed
// as an array of int or string. An array without element bits fits any typed array. Outside arrays
// one shared type bit is enough.
bool ArgumentFits(uint32_t t, uint32_t m) {
    if (IsTypedArray(m)) {
        if (!(t & TYPE_ARRAY)) return false;
        return !(t & ELEMENT_BITS) || (t & m & ELEMENT_BITS) != 0;
    }
    // A typed array is judged by its array bit alone here, which keeps its element bits out of the
    // plain overlap test below.
    if (IsTypedArray(t)) return (m & TYPE_ARRAY) != 0;
    return (t & m) != 0;
}

void CheckArgumentTypes(AnalyserState* state, AstNode* call, const char* fn, const Parameters& p) {
    if (p.masks == nullptr) return;
    // Both bounds are needed by index: optional parameters may have no argument, and masks exist
    // only for declared parameters.
    for (int32_t j = 0; j < call->call.argCount && j < p.count; j++) {
        uint32_t g = uint32_t(p.masks[j]);
        // An unannotated parameter is any value, with or without the optional bit.
        if ((g | PARAM_OPTIONAL) == TYPE_ANY) continue;
        // The optional bit has to go before the overlap test and the messages, since it tells
        // whether an argument may be left out and is not a type.
        uint32_t m = g & ~uint32_t(PARAM_OPTIONAL);
        AstNode* arg = call->call.args[j];
        // A literal nil is settled here with a warning at most and skips the type test. A
        // parameter typed int gives the warning; one that includes nil, is unknown or is optional
        // takes nil silently.
        if (IsNilLiteral(arg)) {
            bool excludesNil = !(g & (TYPE_NIL | MASK_UNKNOWN)) && m != 0 && m != TYPE_ANY &&
                               !(g & PARAM_OPTIONAL);
            if (excludesNil) {
                ReportWarning(call, DIAG_NIL_ARGUMENT,
                              "Argument %d to '%s': nil passed to a parameter typed %s, which "
                              "does not include nil.\n",
                              j + 1, fn, TypeText(m).text);
            }
            continue;
        }
        uint32_t t = InferExprType(state, arg);
        // Parameters with no type bits left, and arguments that are of any value, possibly nil or
        // unknown, give no firm mismatch and are skipped.
        if (m == 0 || t == TYPE_ANY || (t & (TYPE_NIL | MASK_UNKNOWN))) continue;
        if (ArgumentFits(t, m)) continue;
        ReportError(call, DIAG_TYPE_ERROR, "Argument %d to '%s': expected %s, got %s.\n", j + 1, fn,
                    TypeText(m).text, TypeText(t).text);
    }
}

// The intrinsics take one parameter of any value, which may be left out.
constexpr int32_t INTRINSIC_PARAMETER[1] = {-1};

void CheckNamedCall(AnalyserState* state, AstNode* call) {
    AstNode* callee = call->call.callee;
    const char* fn = callee->identifier.name;
    if (fn == nullptr || std::strcmp(fn, "super") == 0) return;
    const AnalysisSymbol* s = IdentifierSymbol(state, callee);
    if (s == nullptr) {
        // Inside an init block a bare name may be a member of the class being built, which has no
        // symbol in scope. Such a call is accepted without a count check.
        if (IsInitBlockMember(state, fn)) return;
        char hint[SUGGESTION_TEXT_BYTES];
        Suggest(SuggestName(state, fn), hint);
        ReportError(call, DIAG_UNDEFINED_SYMBOL, "Call to undefined function '%s'.%s\n", fn, hint);
        return;
    }
    Parameters p;
    if (s->kind == SYM_BUILTIN_FUNCTION) {
        // The range 0 to 1 means that two arguments are reported as "expects 0-1 arguments, got
        // 2".
        p = {INTRINSIC_PARAMETER, 1, 0};
    } else if (s->kind == SYM_FUNCTION && s->node != nullptr && s->node->type == AST_FUNCTION) {
        p = ParametersOf(s->node);
    } else {
        // Other symbols have no parameter list to compare with, so the only question is whether
        // the value can be called. The declared type has precedence, and the current one is used
        // when nothing was declared.
        uint32_t d = s->declaredMask != 0 ? s->declaredMask : s->currentMask;
        // 0: nothing is known of the value yet (an untyped parameter).
        bool open = d == 0 || d == TYPE_NIL || d == TYPE_BUILTIN || d == TYPE_FFI_FUNCTION ||
                    d == MASK_UNKNOWN;
        // One callable bit among several is enough to pass; the error needs a known mask without
        // it.
        if (!open && !(d & TYPE_CALLABLE))
            ReportError(call, DIAG_TYPE_ERROR, "'%s' is not a function.\n", fn);
        return;
    }
    int32_t count = call->call.argCount;
    if (!CountFits(p, count)) {
        if (p.required == p.count) {
            ReportError(call, DIAG_ARG_COUNT, "Function '%s' expects %d arguments, got %d.\n", fn,
                        p.count, count);
        } else {
            ReportError(call, DIAG_ARG_COUNT, "Function '%s' expects %d-%d arguments, got %d.\n",
                        fn, p.required, p.count, count);
        }
        // Argument types are not looked at after a wrong count, so a call that leaves out or adds
        // an argument does not also produce errors for shifted positions.
        return;
    }
    CheckArgumentTypes(state, call, fn, p);
}

// The search reads the declaration node itself and follows no parent, unlike the tests that work
// on a ClassInfo row.
bool RowHasName(const AstNode* cls, const char* name) {
    const ClassNode& c = cls->classDecl;
    for (int32_t i = 0; i < c.fieldCount; i++) {
        const AstNode* f = c.fields[i];
        if (f != nullptr && f->type == AST_VAR && f->var.name != nullptr &&
            std::strcmp(f->var.name, name) == 0) {
            return true;
        }
    }
    for (int32_t i = 0; i < c.methodCount; i++) {
        const AstNode* m = c.methods[i];
        if (m == nullptr) continue;
        // The method list mixes functions and constants, whose names sit in different parts of the
        // node. Entries of another type have no name here and are passed over.
        const char* own = m->type == AST_FUNCTION ? m->function.name
                          : m->type == AST_CONST  ? m->constDecl.name
                                                  : nullptr;
        if (own != nullptr && std::strcmp(own, name) == 0) return true;
    }
    return false;
}

// The host module's function names joined by ", ", within 255 bytes.
void HostFunctionList(const HostModule* host, char* out) {
    size_t used = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < host->functionCount && used < HOST_LIST_BYTES - 2; i++) {
        int n = std::snprintf(out + used, HOST_LIST_BYTES - used, "%s%s", i > 0 ? ", " : "",
                              host->functionNames[i]);
        if (n < 0) break;
        used += size_t(n);
        // On truncation snprintf returns the length it wanted, not what it wrote. With 250 bytes
        // used and a 10-byte piece, 5 characters are written but `used` becomes 260; without the
        // clamp to 255 the next remaining size would wrap around. At 255 the loop ends.
        if (used >= HOST_LIST_BYTES) used = HOST_LIST_BYTES - 1;
    }
}

bool BuiltinHasMember(int moduleId, const char* name) {
    const BuiltinModule* module = g_builtinModules[moduleId];
    if (module == nullptr || module->memberNames == nullptr) return false;
    size_t n = std::strlen(name);
    for (uint64_t i = 0; i < module->memberCount; i++) {
        const char* member = module->memberNames[i];
        if (member == nullptr || std::strncmp(member, name, n) != 0) continue;
        // Dotted table entries also count for their first part: "path.join" makes "path" a member,
        // but "pathology" does not. Reading `member[n]` stays inside the string because the first
        // n characters have just matched.
        if (member[n] == '\0' || member[n] == '.') return true;
    }
    return false;
}

}  // namespace

void CheckCallExpr(AnalyserState* state, AstNode* call) {
    AstNode* callee = call->call.callee;
    // The parts of a member callee are checked, but not the member node itself. Passing that node
    // to CheckExpr would run CheckMemberExpr, and a missing member could be reported there and
    // again by CheckMemberCall. A bare identifier is left to CheckNamedCall for the same reason.
    if (callee != nullptr && callee->type == AST_MEMBER) {
        CheckExpr(state, callee->member.object);
        CheckExpr(state, callee->member.name);
    } else if (callee != nullptr && callee->type != AST_IDENTIFIER) {
        CheckExpr(state, callee);
    }
    for (int32_t i = 0; i < call->call.argCount; i++) CheckExpr(state, call->call.args[i]);
    if (callee == nullptr) return;
    if (callee->type == AST_MEMBER) {
        CheckMemberCall(state, call);
    } else if (callee->type == AST_IDENTIFIER) {
        CheckNamedCall(state, call);
    }
}

void CheckMemberExpr(AnalyserState* state, AstNode* node) {
    AstNode* object = node->member.object;
    CheckExpr(state, object);
    CheckExpr(state, node->member.name);
    const char* name = StringLiteralName(node->member.name);
    // True means the missing member is already reported, so the class test must not add a second
    // message. False says nothing was wrong with a module, and the object may still be an instance
    // of a class.
    if (CheckModuleMember(state, node->member.name, object, name)) return;
    const ClassInfo* row = ClassOfExpr(state, object);
    if (row == nullptr || row->unresolved || name == nullptr || ClassHasMember(row, name)) return;
    char hint[SUGGESTION_TEXT_BYTES];
    Suggest(SuggestClassMember(row, name), hint);
    ReportError(node, DIAG_UNDECLARED_FIELD, "Class '%s' has no member '%s'.%s\n", row->name, name,
                hint);
}

void CheckNewExpr(AnalyserState* state, AstNode* node) {
    NewNode& n = node->newExpr;
    CheckExpr(state, n.classExpr);
    for (int32_t i = 0; i < n.argCount; i++) CheckExpr(state, n.args[i]);
    const ClassInfo* row = FindClassRowByNode(state, NewExprClass(state, node));
    if (row == nullptr || row->unresolved) return;
    const AstNode* ctor = FindClassMethod(row, "Constructor");
    int32_t count = n.argCount;
    // A class without a Constructor can still be built with no arguments; only passing some is an
    // error.
    if (ctor == nullptr) {
        if (count > 0) {
            ReportError(node, DIAG_ARG_COUNT,
                        "Class '%s' has no Constructor, but is constructed with %d argument(s).\n",
                        row->name, count);
        }
        return;
    }
    Parameters p = ParametersOf(ctor);
    if (CountFits(p, count)) return;
    if (p.required == p.count) {
        ReportError(node, DIAG_ARG_COUNT, "Constructor of '%s' expects %d arguments, got %d.\n",
                    row->name, p.count, count);
    } else {
        ReportError(node, DIAG_ARG_COUNT, "Constructor of '%s' expects %d-%d arguments, got %d.\n",
                    row->name, p.required, p.count, count);
    }
}

ClassInfo* ClassOfExpr(const AnalyserState* state, AstNode* node) {
    if (IsThisExpr(node)) {
        // `this` has no class outside one or in a static method. In an init block CheckInitBlock
        // has swapped currentClass, so the row found is that of the object being built.
        if (!state->inClass || state->inStaticMethod) return nullptr;
        return FindClassRowByNode(state, state->currentClass);
    }
    const AnalysisSymbol* s = IdentifierSymbol(state, node);
    if (s == nullptr || s->classNode == nullptr) return nullptr;
    return FindClassRowByNode(state, s->classNode);
}

bool ClassHasField(const ClassInfo* row, const char* name) {
    // The strings are compared without null tests, so callers must make sure `name` is not null
    // first, as those in this pass do.
    for (int32_t i = 0; i < row->fieldCount; i++)
        if (std::strcmp(row->fieldNames[i], name) == 0) return true;
    return false;
}

bool ClassHasMember(const ClassInfo* row, const char* name) {
    return ClassHasField(row, name) || FindClassMethod(row, name) != nullptr;
}

bool CheckModuleMember(AnalyserState* state, const AstNode* nameNode, const AstNode* object,
                       const char* name) {
    const char* module = IdentifierName(object);
    if (module == nullptr || name == nullptr || IsProgramSymbol(state, module)) return false;
    int id = FindBuiltinModule(module);
    if (id < 0) {
        const HostModule* host = FindHostModuleByName(module);
        // False covers both a name that is no module at all and a function the host does export.
        // Neither is an error for this test.
        if (host == nullptr || FindHostFunctionIndex(host, name) >= 0) return false;
        char list[HOST_LIST_BYTES];
        HostFunctionList(host, list);
        ReportError(nameNode, DIAG_UNDEFINED_SYMBOL,
                    "Host module '%s' has no member '%s'. It exports: %s\n", module, name, list);
        return true;
    }
    if (BuiltinHasMember(id, name)) return false;
    char cut[MAX_SUGGESTION_NAME + 1];
    char hint[SUGGESTION_TEXT_BYTES];
    Suggest(SuggestModuleMember(id, name, cut, sizeof cut), hint);
    ReportError(nameNode, DIAG_UNDEFINED_SYMBOL, "Module '%s' has no member '%s'.%s\n", module,
                name, hint);
    return true;
}

bool IsInitBlockMember(const AnalyserState* state, const char* name) {
    if (!state->flow.inInitBlock) return false;
    const AstNode* cls = state->currentClass;
    // The class being built could not be determined, so a bare name cannot be shown to be wrong
    // and is accepted.
    if (cls == nullptr) return true;
    if (cls->type != AST_CLASS || name == nullptr) return false;
    return RowHasName(cls, name);
}

// The overlap rule is that of ArgumentFits, except that an unknown argument is accepted first;
// CheckArgumentTypes filters unknown masks out before it calls ArgumentFits. An int or string
// value fits an int parameter, because one shared bit is enough.
bool IsArgumentCompatible(uint32_t t, uint32_t m) {
    if (t & MASK_UNKNOWN) return true;
    if (IsTypedArray(t) || IsTypedArray(m)) {
        if (!(t & TYPE_ARRAY) || !(m & TYPE_ARRAY)) return false;
        uint32_t te = t & ELEMENT_BITS, me = m & ELEMENT_BITS;
        return te == 0 || me == 0 || (te & me) != 0;
    }
    return (t & m) != 0;
}

}  // namespace pelkor
