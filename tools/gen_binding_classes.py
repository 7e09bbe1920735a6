#!/usr/bin/env python3
"""Generate the C++ binding's channel classes from the C class tables.

Reads
  tools/data/binding_classes.txt  the channel classes the binding has (the
                                  classes written wholly by hand too), and
                                  the C functions whose binding method is
                                  written by hand (special) or not offered
                                  (omit)
  tools/data/classes.txt          the C name of every channel class
  tools/data/classes/<file>.txt   each class's getters, setters, commands,
                                  events and hand-written C functions
  bindings/cpp/include/korvane22/enums.hpp
                                  (the channel-class numbers and the names of
                                  the binding's enumerations)
and writes, per bound class,
  bindings/cpp/include/korvane22/<file>.gen.hpp  XBase and X
  bindings/cpp/src/<file>.gen.cpp                the generated methods, the
                                                 event payloads' native handlers,
                                                 constructors and destructor
and for all of them
  bindings/cpp/include/korvane22/classes.gen.hpp  every class header
  bindings/cpp/src/classtable.gen.h               the factory's class table
  bindings/cpp/classes.gen.cmake                  the generated sources

A special method is declared in the generated header from its line in
binding_classes.txt and defined by hand in bindings/cpp/src/<file>.cpp.

With --check nothing is written; the exit status is 1 when an output differs
from what would be generated.
"""

import os
import re

import genutil

PROG = "gen_binding_classes.py"
ROOT = genutil.ROOT
BINDING_TXT = os.path.join(ROOT, "tools", "data", "binding_classes.txt")
CLASSES_TXT = os.path.join(ROOT, "tools", "data", "classes.txt")
CLASS_DIR = os.path.join(ROOT, "tools", "data", "classes")
ENUMS_HPP = os.path.join(ROOT, "bindings", "cpp", "include", "korvane22", "enums.hpp")
INC_DIR = os.path.join(ROOT, "bindings", "cpp", "include", "korvane22")
SRC_DIR = os.path.join(ROOT, "bindings", "cpp", "src")
CMAKE_OUT = os.path.join(ROOT, "bindings", "cpp", "classes.gen.cmake")

# The binding's value records of the C records an event or getter passes.
RECORDS = {
    "Korvane_UnitInfo": "UnitInfo",
    "KorvaneGPS_Time": "GPSTime",
    "KorvaneGPS_Date": "GPSDate",
    "KorvaneGPS_NMEAData": "NMEAData",
}

# The class tables' scalar names of the C types of declared functions.
C_SCALARS = {"double": "double", "int64_t": "i64", "uint32_t": "u32", "int32_t": "i32"}

# Scalar types of the class tables: (C type, binding type).
SCALARS = {
    "u32": ("uint32_t", "uint32_t"),
    "i32": ("int32_t", "int64_t"),
    "u64": ("uint64_t", "uint64_t"),
    "i64": ("int64_t", "int64_t"),
    "double": ("double", "double"),
    "bool": ("int", "bool"),
    "string": ("const char *", "std::string"),
}

# Pointer-and-count pairs of event handlers: the pointer's type and the
# binding's list type (the count argument, of type size, follows it).
LISTS = {
    "bytes": ("const uint8_t *", "std::vector<uint8_t>"),
    "u32s": ("const uint32_t *", "std::vector<uint32_t>"),
}


def fail(msg):
    genutil.fail(PROG, msg)


def lines_of(path):
    with open(path, encoding="ascii") as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            yield no, line


def lower_first(s):
    # An event's name loses its first capital ("SensorChange" -> "sensorChange"),
    # unless it starts with an abbreviation ("SPLChange", "PHChange").
    if len(s) > 1 and s[1].isupper():
        return s
    return s[0].lower() + s[1:]


def read_channel_classes():
    numbers = {}
    with open(ENUMS_HPP, encoding="ascii") as f:
        for m in re.finditer(r"= (\d+), // KORVCHCLASS_(\w+)", f.read()):
            numbers[m.group(2)] = int(m.group(1))
    # The binding enumeration of each C enumeration, by the C name without
    # Korvane_ (most have the same name, a few their own).
    enum_names = {}
    with open(ENUMS_HPP, encoding="ascii") as f:
        for m in re.finditer(r"^// (\w+): .*\(C: Korvane_(\w+)\)", f.read(), re.M):
            enum_names[m.group(2)] = m.group(1)
    classes = {}
    for no, line in lines_of(CLASSES_TXT):
        cells = [c.strip() for c in line.split("|")]
        if len(cells) != 4:
            fail("classes.txt:%d: expected class | name | description | access" % no)
        if cells[0] in numbers:
            classes[cells[2]] = (cells[1], numbers[cells[0]])
    return classes, enum_names


class Type:
    """One value's C type and binding type, and how it crosses between them."""

    def __init__(self, kind, cname, bname, enum=None, record=None, count=0):
        self.kind, self.cname, self.bname, self.enum, self.record = kind, cname, bname, enum, record
        self.count = count


def scalar_type(spec, enums, where):
    m = re.match(r"(u32|double)\[(\d+)\]$", spec)
    if m:
        spec = "%s %s" % (m.group(1), m.group(2))
    toks = spec.split()
    if len(toks) == 2 and toks[0] in ("u32", "double") and toks[1].isdigit():
        c = SCALARS[toks[0]][0]
        return Type("array", c, "std::array<%s, %s>" % (c, toks[1]), count=int(toks[1]))
    if toks[0] in SCALARS:
        c, b = SCALARS[toks[0]]
        return Type(toks[0], c, b)
    if toks[0] == "enum" and len(toks) == 2:
        return enum_type(toks[1], enums, where)
    if toks[0] in enums:
        return enum_type(toks[0], enums, where)
    return None


def enum_type(name, enums, where):
    if name not in enums:
        fail("%s: no binding enumeration of Korvane_%s" % (where, name))
    return Type("enum", "Korvane_" + name, enums[name], enum=enums[name])


def record_type(cname, where):
    if cname not in RECORDS:
        fail("%s: no binding record for %s" % (where, cname))
    return Type("record", cname, RECORDS[cname], record=RECORDS[cname])


class Method:
    def __init__(self, name, cfunc, kind, typ=None, args=None):
        self.name, self.cfunc, self.kind, self.typ, self.args = name, cfunc, kind, typ, args or []


class Cls:
    def __init__(self, fname, cname, number, enums, binding):
        self.fname, self.cname, self.number = fname, cname, number
        self.name = cname[len("Korvane"):]
        self.base = self.name + "Base"
        self.handle = cname + "Handle"
        self.methods = []
        self.events = []  # (Name, [(argname, Type)])
        self.specials = binding["special"].get(fname, [])
        self.omit = set(binding["omit"].get(fname, []))
        self.own = binding["own"].get(fname, [])
        self.flags = binding["flag"].get(fname, set())
        self.parse(enums)
        # Events are installed in the binding's declaration order: by name.
        self.events.sort(key=lambda e: e[0])

    def where(self, no):
        return "classes/%s.txt:%d" % (self.fname, no)

    def parse(self, enums):
        fields = {}
        done = set()
        own_sets = set()
        special_funcs = {f for f, _ in self.specials} | {f for f, _ in self.own if f}
        path = os.path.join(CLASS_DIR, self.fname + ".txt")
        rows = list(lines_of(path))
        for no, line in rows:
            toks = line.split()
            if toks[0] == "field":
                fields[toks[1]] = " ".join(toks[2:])
        for no, line in rows:
            toks = line.split()
            w = self.where(no)
            if toks[0] in ("get", "set"):
                prop, key = toks[1], toks[2] if toks[0] == "get" else toks[3]
                func = "%s_%s%s" % (self.cname, toks[0], prop)
                if toks[0] == "set" and "own" in toks[4:]:
                    # The class's own code exports it: its declare line
                    # gives the C signature (a converted value).
                    own_sets.add(func)
                    continue
                done.add(func)
                if func in special_funcs or func in self.omit:
                    continue
                t = scalar_type(fields[key], enums, w)
                if t is None:
                    fail("%s: %s of type %s needs a special line" % (w, func, fields[key]))
                self.methods.append(Method(toks[0] + prop, func, toks[0], t))
                if toks[0] == "set" and "async" in toks[4:]:
                    self.methods.append(Method("set" + prop, func, "setasync", t))
            elif toks[0] == "command":
                func = "%s_%s" % (self.cname, toks[1])
                done.add(func)
                if func in special_funcs or func in self.omit:
                    continue
                args = []
                for a in toks[3:]:
                    if a == "async":
                        continue
                    n, _, ts = a.partition(":")
                    t = scalar_type(ts, enums, w)
                    if t is None:
                        fail("%s: %s needs a special line" % (w, func))
                    t = self.flagged(toks[1], n, t, w)
                    args.append((n, t))
                self.methods.append(Method(toks[1], func, "command", args=args))
                if "async" in toks[3:]:
                    self.methods.append(Method(toks[1], func, "commandasync", args=args))
            elif toks[0] == "event":
                name = toks[1]
                args = []
                if toks[3] != "-":
                    for key in toks[3].split(","):
                        t = scalar_type(fields[key], enums, w)
                        if t is None:
                            fail("%s: event %s: field %s" % (w, name, key))
                        args.append((key, t))
                self.events.append((name, args))
            elif toks[0] == "handler":
                name = toks[1]
                args = []
                for a in toks[2:]:
                    n, _, ts = a.partition(":")
                    if ts.startswith("const-") and ts.endswith("*"):
                        t = record_type(ts[len("const-"):-1], w)
                    elif ts in LISTS:
                        t = Type("list", LISTS[ts][0], LISTS[ts][1])
                    elif ts == "size":
                        t = Type("size", "size_t", None)
                    elif ts == "text":
                        t = Type("text", "const char *", "std::string")
                    else:
                        t = scalar_type(ts, enums, w)
                    if t is None:
                        fail("%s: handler %s: argument %s needs a binding type" % (w, name, a))
                    t = self.flagged(name, n, t, w)
                    args.append((n, t))
                for i, (n, t) in enumerate(args):
                    if (t.kind == "list") != (i + 1 < len(args) and args[i + 1][1].kind == "size") or (
                            t.kind == "size" and (i == 0 or args[i - 1][1].kind != "list")):
                        fail("%s: handler %s: a list is followed by its size, and only it" % (w, name))
                self.events.append((name, args))
            elif toks[0] == "declare":
                decl = " ".join(toks[1:])
                named = re.search(r"(\w+)\(", decl)
                if not named:
                    fail("%s: unreadable declaration" % w)
                func = named.group(1)
                if func in done or func in special_funcs or func in self.omit:
                    continue
                m = re.match(r"(KorvaneReturnCode|void) (\w+)\(\w+ ch(?:, (.*))?\)$", decl)
                if not m or not func.startswith(self.cname + "_"):
                    fail("%s: %s needs a special or omit line in binding_classes.txt" % (w, func))
                done.add(func)
                short = func[len(self.cname) + 1:]
                params = m.group(3)
                if m.group(1) != "KorvaneReturnCode":
                    # The completion twin of a setter of the class.
                    asy = re.match(r"(.*), Korvane_AsyncCallback \w+, void \*\w+$", params or "")
                    twin = [x for x in self.methods if x.cfunc + "_async" == func and x.kind == "set"]
                    if m.group(1) == "void" and asy and twin:
                        self.methods.append(Method(twin[0].name, twin[0].cfunc, "setasync", twin[0].typ))
                        continue
                    fail("%s: %s gives no result code: it needs an omit line" % (w, func))
                rec = re.match(r"(\w+) \*(\w+)$", params or "")
                if short.startswith("get") and rec and rec.group(1) in RECORDS:
                    self.methods.append(Method(short, func, "get", record_type(rec.group(1), w)))
                    continue
                if short.startswith("get") and rec and rec.group(1) in C_SCALARS:
                    self.methods.append(Method(short, func, "get", scalar_type(C_SCALARS[rec.group(1)], enums, w)))
                    continue
                vals = [re.match(r"(\w+) (\w+)$", p.strip()) for p in params.split(",")] if params else []
                if any(v is None or v.group(1) not in C_SCALARS for v in vals):
                    fail("%s: %s needs a special or omit line in binding_classes.txt" % (w, func))
                args = [(v.group(2), scalar_type(C_SCALARS[v.group(1)], enums, w)) for v in vals]
                if short.startswith("set") and len(args) == 1:
                    self.methods.append(Method(short, func, "set", args[0][1]))
                else:
                    self.methods.append(Method(short, func, "command", args=args))
        for func in sorted(own_sets - done - special_funcs - self.omit):
            fail("classes/%s.txt: %s (set ... own) has no declare line" % (self.fname, func))

    def flagged(self, owner, arg, t, w):
        # A C int32 the binding passes as bool.
        if "%s.%s" % (owner, arg) not in self.flags:
            return t
        if t.kind != "i32":
            fail("%s: a flag must be an i32" % w)
        return Type("bool", "int32_t", "bool")


def read_binding():
    binding = {"class": [], "written": [], "special": {}, "omit": {}, "own": {}, "flag": {}}
    for no, line in lines_of(BINDING_TXT):
        toks = line.split(None, 2)
        w = "binding_classes.txt:%d" % no
        if toks[0] == "class" and len(toks) == 2:
            binding["class"].append(toks[1])
        elif toks[0] == "written" and len(toks) == 3:
            binding["written"].append((toks[1], toks[2].strip()))
        elif toks[0] == "special" and len(toks) == 3:
            func, _, decl = toks[2].partition("|")
            binding["special"].setdefault(toks[1], []).append((func.strip(), decl.strip()))
        elif toks[0] == "own" and len(toks) == 3:
            func, bar, decl = toks[2].partition("|")
            own = (func.strip(), decl.strip()) if bar else (None, toks[2].strip())
            binding["own"].setdefault(toks[1], []).append(own)
        elif toks[0] == "flag" and len(toks) == 3:
            binding["flag"].setdefault(toks[1], set()).add(toks[2].strip())
        elif toks[0] == "omit" and len(toks) == 3:
            binding["omit"].setdefault(toks[1], []).extend(toks[2].split())
        else:
            fail("%s: expected class, written, special, own, flag or omit" % w)
    return binding


def banner(c):
    return ("// Generated by tools/gen_binding_classes.py from tools/data/classes/%s.txt\n"
            "// and tools/data/binding_classes.txt; do not edit.\n" % c.fname)


def payload_args(args):
    # The values an event carries: a list's size is part of the list.
    return [(n, t) for n, t in args if t.kind != "size"]


def method_names(c):
    names = {m.name for m in c.methods}
    for decl in [d for _, d in c.specials] + [d for _, d in c.own]:
        m = re.search(r"(\w+)\(", decl)
        if m:
            names.add(m.group(1))
    return names


def event_member(c, name):
    # An event takes its name without the first capital; one that a method
    # of the class already has ("add") is on<Name> instead ("onAdd").
    ev = lower_first(name)
    return "on" + name if ev in method_names(c) else ev


def payload_type(c, name, args):
    args = payload_args(args)
    if not args:
        return None
    if len(args) == 1:
        return args[0][1].bname
    return name + "Data"


def event_decl(c, name, args):
    p = payload_type(c, name, args)
    if p is None:
        return "SimpleEvent<%s> %s;" % (c.name, event_member(c, name))
    return "Event<%s, %s> %s;" % (c.name, p, event_member(c, name))


def to_binding(t, expr):
    if t.kind == "bool":
        return "%s != 0" % expr
    if t.kind == "enum":
        return "static_cast<%s>(static_cast<uint32_t>(%s))" % (t.bname, expr)
    if t.kind == "record":
        return "%s(*%s)" % (t.bname, expr) if expr.startswith("p_") else "%s(%s)" % (t.bname, expr)
    if t.kind == "array" and expr.startswith("p_"):
        return "detail::copyArray<%s, %d>(%s)" % (t.cname, t.count, expr)
    return expr


def to_c(t, expr, what):
    if t.kind == "bool":
        return "%s ? 1 : 0" % expr
    if t.kind == "string":
        return "%s.c_str()" % expr
    if t.kind == "enum":
        return "static_cast<%s>(rawValue(%s))" % (t.cname, expr)
    if t.kind == "i32":
        return 'detail::narrowInt32(%s, "%s")' % (expr, what)
    return expr


def param_type(t):
    return "const std::string &" if t.kind == "string" else t.bname


def param(t, n):
    pt = param_type(t)
    return pt + n if pt.endswith("&") else "%s %s" % (pt, n)


def c_param(t, n):
    if t.kind in ("list", "size", "text"):
        return "%s%s%s" % (t.cname, "" if t.cname.endswith("*") else " ", n)
    if t.kind == "record":
        return "const %s *p_%s" % (t.cname, n)
    if t.kind == "array":
        return "const %s p_%s[%d]" % (t.cname, n, t.count)
    return "%s %s" % (t.cname, n)


def method_decl(m):
    if m.kind == "get":
        return "%s %s() const;" % (m.typ.bname, m.name)
    if m.kind == "set":
        return "void %s(%s value);" % (m.name, param_type(m.typ))
    if m.kind == "setasync":
        return "void %s(%s value, AsyncCallback::Completion completion);" % (m.name, param_type(m.typ))
    if m.kind == "commandasync":
        return "void %s(%s);" % (m.name, ", ".join([param(t, n) for n, t in m.args]
                                                   + ["AsyncCallback::Completion completion"]))
    return "void %s(%s);" % (m.name, ", ".join(param(t, n) for n, t in m.args))


def header(c):
    w = [banner(c).rstrip("\n")]
    w.append("//")
    w.append("// The %s channel class: %s holds the methods and events, %s is" % (c.name, c.base, c.name))
    w.append("// what the application creates (create()) and the Manager's factory gives out.")
    w.append("// Every method is one C call on the caller's thread that throws KorvaneError")
    w.append("// for a result other than EKORVANE_OK; an int64 argument for a C int32 is")
    w.append("// refused outside the int32 range before any C call.")
    if any(m.kind.endswith("async") for m in c.methods):
        w.append("//")
        w.append("// A method with a last completion argument is the completion form of the")
        w.append("// method of the same name: it throws nothing, returns at once and calls")
        w.append("// completion exactly once with the result, on the caller's thread inside")
        w.append("// the call when the request is refused at once (an int64 argument outside")
        w.append("// the int32 range completes with invalidArgument, no C call made), else")
        w.append("// later on a library thread.")
    guard = "KORVANE22_%s_GEN_HPP" % c.fname.upper()
    w += ["#ifndef " + guard, "#define " + guard, ""]
    decls = " ".join(d for _, d in c.specials + c.own)
    lists = any(t.kind == "list" for _, args in c.events for _, t in args)
    w += ["#include <array>", "#include <chrono>", "#include <cstdint>", "#include <memory>", "#include <optional>"]
    w += ["#include <span>"] if "std::span" in decls else []
    w += ["#include <string>"]
    w += ["#include <vector>"] if lists or "std::vector" in decls else []
    w.append("")
    if any(m.kind.endswith("async") for m in c.methods) or any("Completion" in d for _, d in c.specials):
        w.append('#include "korvane22/async.hpp"')
    w += ['#include "korvane22/enums.hpp"', '#include "korvane22/error.hpp"', '#include "korvane22/event.hpp"',
          '#include "korvane22/export.hpp"', '#include "korvane22/handle.hpp"',
          '#include "korvane22/%s.h"' % c.fname, '#include "korvane22/records.hpp"', ""]
    w += ["namespace korvane22 {", "", "namespace detail {", "struct BindingFactory;", "} // namespace detail", ""]
    w.append("class %s;" % c.name)
    w.append("")
    w.append("class KORVANE22PP_API %s : public Korvane {" % c.base)
    w.append("  public:")
    for name, args in c.events:
        if len(payload_args(args)) > 1:
            w.append("\t// The payload of %s." % event_member(c, name))
            w.append("\tstruct %sData {" % name)
            for n, t in payload_args(args):
                w.append("\t\t%s %s{};" % (t.bname, n))
            w.append("\t\tbool operator==(const %sData &) const = default;" % name)
            w.append("\t};")
    w.append("")
    w.append("\t~%s() override;" % c.base)
    w.append("")
    for m in c.methods:
        w.append("\t" + method_decl(m))
    if c.specials:
        w.append("")
        w.append("\t// Written by hand (%s.cpp)." % c.fname)
        for _, decl in c.specials:
            w.append("\t" + decl + ";")
    w.append("")
    for name, args in c.events:
        w.append("\t" + event_decl(c, name, args))
    w.append("")
    w.append("  protected:")
    w.append("\t// Creates a C channel of the class (throws when none is made).")
    w.append("\t%s();" % c.base)
    w.append("\t// Wraps a handle the factory was given; calls nothing in the C library.")
    w.append("\texplicit %s(KorvaneHandle handle);" % c.base)
    w.append("")
    w.append("\tvoid initializeEvents() override;")
    w.append("\tvoid uninitializeEvents() override;")
    w.append("\t%s ch() const noexcept { return reinterpret_cast<%s>(chandle()); }" % (c.handle, c.handle))
    w.append("")
    w.append("  private:")
    w.append("\tvoid installOwnHandlers(bool install);")
    for name, args in c.events:
        params = ", ".join(["%s handle" % c.handle, "void *context"] + [c_param(t, n) for n, t in args])
        w.append("\tstatic void native%sHandler(%s) noexcept;" % (name, params))
    w.append("};")
    w.append("")
    w.append("class KORVANE22PP_API %s : public %s {" % (c.name, c.base))
    w.append("  public:")
    w.append("\t// A new channel object that owns its C channel, its handlers installed.")
    w.append("\tstatic std::shared_ptr<%s> create();" % c.name)
    w.append("\t~%s() override;" % c.name)
    w.append("")
    if c.own:
        w.append("")
        w.append("\t// Written by hand (%s.cpp)." % c.fname)
        for _, decl in c.own:
            w.append("\t" + decl + ";")
    w.append("")
    w.append("  protected:")
    w.append("\t%s();" % c.name)
    w.append("\texplicit %s(KorvaneHandle handle);" % c.name)
    w.append("")
    w.append("  private:")
    w.append("\tfriend struct detail::BindingFactory;")
    w.append("};")
    w += ["", "} // namespace korvane22", "", "#endif // " + guard, ""]
    return "\n".join(w)


def source(c):
    w = [banner(c).rstrip("\n")]
    w += ['#include "korvane22/%s.gen.hpp"' % c.fname, "", '#include "classsupport.h"', "",
          "namespace korvane22 {", ""]
    b = c.base
    w.append("%s::%s() : Korvane(detail::createChannel(&%s_create)) {}" % (b, b, c.cname))
    w.append("")
    w.append("%s::%s(KorvaneHandle handle) : Korvane(handle) {}" % (b, b))
    w.append("")
    w.append("%s::~%s() {" % (b, b))
    w.append("\t// The base destructor then removes the base handlers and gives the")
    w.append("\t// handle up (released when retained, deleted when owned).")
    w.append("\tif (eventsInstalled())")
    w.append("\t\tinstallOwnHandlers(false);")
    w.append("}")
    w.append("")
    w.append("void %s::initializeEvents() {" % b)
    w.append("\tinitializeBaseEvents();")
    w.append("\tinstallOwnHandlers(true);")
    w.append("}")
    w.append("")
    w.append("void %s::uninitializeEvents() {" % b)
    w.append("\tuninitializeBaseEvents();")
    w.append("\tinstallOwnHandlers(false);")
    w.append("}")
    w.append("")
    w.append("void %s::installOwnHandlers(%sbool install) {" % (b, "" if c.events else "[[maybe_unused]] "))
    if c.events:
        w.append("\tvoid *context = install ? selfCtx() : nullptr;")
    for name, _ in c.events:
        w.append("\t(void)%s_setOn%sHandler(ch(), install ? &%s::native%sHandler : nullptr, context);"
                 % (c.cname, name, b, name))
    w.append("}")
    for name, args in c.events:
        w.append("")
        params = ", ".join(["%s" % c.handle, "void *context"] + [c_param(t, n) for n, t in args])
        w.append("void %s::native%sHandler(%s) noexcept {" % (b, name, params))
        w.append("\tconst auto self = fromContext(context);")
        w.append("\tauto *sender = dynamic_cast<%s *>(self.get());" % c.name)
        recs = [n for n, t in args if t.kind in ("record", "array")]
        cond = " || ".join(["sender == nullptr"] + ["p_%s == nullptr" % n for n in recs])
        w.append("\tif (%s)" % cond)
        w.append("\t\treturn;")
        ev = event_member(c, name)
        vals = []
        for i, (n, t) in enumerate(args):
            if t.kind == "size":
                continue
            if t.kind == "list":
                vals.append("detail::copyList(%s, %s)" % (n, args[i + 1][0]))
            elif t.kind == "text":
                vals.append("detail::copyText(%s)" % n)
            else:
                vals.append(to_binding(t, "p_" + n if t.kind in ("record", "array") else n))
        pargs = payload_args(args)
        if not pargs:
            w.append('\tdetail::guarded("%s", [&] { sender->%s.raise(*sender); });' % (ev, ev))
        elif len(pargs) == 1:
            w.append("\tdetail::guarded(\"%s\", [&] {" % ev)
            w.append("\t\tconst %s payload = %s;" % (pargs[0][1].bname, vals[0]))
            w.append("\t\tsender->%s.raise(*sender, payload);" % ev)
            w.append("\t});")
        else:
            w.append("\tdetail::guarded(\"%s\", [&] {" % ev)
            w.append("\t\tconst %sData payload{%s};" % (name, ", ".join(vals)))
            w.append("\t\tsender->%s.raise(*sender, payload);" % ev)
            w.append("\t});")
        w.append("}")
    for m in c.methods:
        w.append("")
        if m.kind == "get":
            t = m.typ
            w.append("%s %s::%s() const {" % (t.bname, b, m.name))
            if t.kind == "enum":
                w.append("\tauto value = static_cast<%s>(rawValue(EnumCases<%s>::cases[0]));" % (t.cname, t.bname))
            elif t.kind == "record":
                w.append("\t%s value{};" % t.cname)
            elif t.kind == "array":
                w.append("\t%s value{};" % t.bname)
            else:
                w.append("\t%s value = 0;" % t.cname)
            w.append("\tdetail::check(%s(ch(), %s));" % (m.cfunc, "value.data()" if t.kind == "array" else "&value"))
            w.append("\treturn %s;" % to_binding(t, "value"))
            w.append("}")
        elif m.kind == "set":
            w.append("void %s::%s(%s value) {" % (b, m.name, param_type(m.typ)))
            w.append("\tdetail::check(%s(ch(), %s));" % (m.cfunc, to_c(m.typ, "value", lower_first(m.name[3:]))))
            w.append("}")
        elif m.kind in ("setasync", "commandasync"):
            args = [("value", m.typ)] if m.kind == "setasync" else m.args
            params = ", ".join([param(t, n) for n, t in args]
                               + ["AsyncCallback::Completion completion"])
            w.append("void %s::%s(%s) {" % (b, m.name, params))
            narrow = [n for n, t in args if t.kind == "i32"]
            for n in narrow:
                w.append("\tif (!detail::fitsInt32(%s)) {" % n)
                w.append("\t\tdetail::completeAtOnce(completion, ErrorCode::invalidArgument);")
                w.append("\t\treturn;")
                w.append("\t}")
            for n, t in args:
                conv = "static_cast<int32_t>(%s)" % n if t.kind == "i32" else to_c(t, n, n)
                w.append("\tconst auto c_%s = %s;" % (n, conv))
            cargs = "".join(", c_%s" % n for n, _ in args)
            w.append("\tconst auto handle = ch();")
            w.append("\tAsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {")
            w.append("\t\t%s_async(handle%s, fptr, context);" % (m.cfunc, cargs))
            w.append("\t});")
            w.append("}")
        else:
            params = ", ".join(param(t, n) for n, t in m.args)
            w.append("void %s::%s(%s) {" % (b, m.name, params))
            # Every argument is converted (and refused) before the C call.
            for n, t in m.args:
                w.append("\tconst auto c_%s = %s;" % (n, to_c(t, n, n)))
            args = "".join(", c_%s" % n for n, _ in m.args)
            w.append("\tdetail::check(%s(ch()%s));" % (m.cfunc, args))
            w.append("}")
    w.append("")
    x = c.name
    w.append("%s::%s() = default;" % (x, x))
    w.append("")
    w.append("%s::%s(KorvaneHandle handle) : %s(handle) {}" % (x, x, b))
    w.append("")
    w.append("%s::~%s() = default;" % (x, x))
    w.append("")
    w.append("std::shared_ptr<%s> %s::create() {" % (x, x))
    w.append("\tstd::shared_ptr<%s> object(new %s());" % (x, x))
    w.append("\tobject->registerContext();")
    w.append("\tobject->initializeEvents();")
    w.append("\treturn object;")
    w.append("}")
    w += ["", "} // namespace korvane22", ""]
    return "\n".join(w)


def main():
    args = genutil.parse_args(__doc__)
    classes, enums = read_channel_classes()
    binding = read_binding()
    outputs = []
    bound = []
    for fname in binding["class"]:
        if fname not in classes:
            fail("binding_classes.txt: no channel class %s" % fname)
        cname, number = classes[fname]
        c = Cls(fname, cname, number, enums, binding)
        bound.append(c)
        outputs.append((os.path.join(INC_DIR, fname + ".gen.hpp"), header(c)))
        outputs.append((os.path.join(SRC_DIR, fname + ".gen.cpp"), source(c)))
    for f in list(binding["special"]) + list(binding["omit"]) + list(binding["own"]) + list(binding["flag"]):
        if f not in binding["class"]:
            fail("binding_classes.txt: %s is not a bound class" % f)
    gen = "// Generated by tools/gen_binding_classes.py from tools/data/binding_classes.txt; do not edit.\n"
    umbrella = [gen + "// Every channel class of the binding.",
                "#ifndef KORVANE22_CLASSES_GEN_HPP", "#define KORVANE22_CLASSES_GEN_HPP", ""]
    umbrella += sorted(['#include "korvane22/%s.gen.hpp"' % c.fname for c in bound] +
                       ['#include "korvane22/%s.hpp"' % f for f, _ in binding["written"]])
    umbrella += ["", "#endif // KORVANE22_CLASSES_GEN_HPP", ""]
    outputs.append((os.path.join(INC_DIR, "classes.gen.hpp"), "\n".join(umbrella)))
    table = [gen + "// The binding class of each C channel class, by its Korvane_ChannelClass value.",
             "// Included by manager.cpp, which defines Wrap and kChannelClassLimit.", ""]
    table.append("constexpr std::array<Wrap, kChannelClassLimit> makeBindingClasses() {")
    table.append("\tstd::array<Wrap, kChannelClassLimit> t{};")
    wrapped = [(c.number, c.name) for c in bound]
    for fname, name in binding["written"]:
        if fname not in classes:
            fail("binding_classes.txt: no channel class %s" % fname)
        wrapped.append((classes[fname][1], name))
    for number, name in sorted(wrapped):
        table.append("\tt[%d] = &detail::BindingFactory::wrap<%s>;" % (number, name))
    table += ["\treturn t;", "}", ""]
    outputs.append((os.path.join(SRC_DIR, "classtable.gen.h"), "\n".join(table)))
    cm = ["# Generated by tools/gen_binding_classes.py from tools/data/binding_classes.txt; do not edit.",
          "set(KORVANE_PP_CLASS_SOURCES"]
    cm += ["  src/%s.gen.cpp" % c.fname for c in bound]
    cm += [")", ""]
    outputs.append((CMAKE_OUT, "\n".join(cm)))
    return genutil.write_outputs(PROG, outputs, args.check)


if __name__ == "__main__":
    raise SystemExit(main())
