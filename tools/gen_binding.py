#!/usr/bin/env python3
"""Generate the C++ binding's enumerations and value records.

Reads
  tools/data/binding_enums.txt    the binding's enumerations: cases, raw values,
                                  the C constants they mirror, C values without a case
  tools/data/binding_records.txt  the binding's value records and their C fields
  include/korvane22/enums.h       (only the name each C enumeration has for
                                  Korvane_enumString, for the test table)
and writes
  bindings/cpp/include/korvane22/enums.hpp    the enumerations and their traits
  bindings/cpp/include/korvane22/records.hpp  the records and their C conversions
  tests/bindings/cpp/enum_values.gen.h        the compile-time check of every raw
                                              value against the C header, and the
                                              tables of the completeness test

With --check nothing is written; the exit status is 1 when an output differs
from what would be generated.
"""

import os
import re

import genutil

PROG = "gen_binding.py"
ROOT = genutil.ROOT
ENUMS_TXT = os.path.join(ROOT, "tools", "data", "binding_enums.txt")
RECORDS_TXT = os.path.join(ROOT, "tools", "data", "binding_records.txt")
C_ENUMS_H = os.path.join(ROOT, "include", "korvane22", "enums.h")
OUT_ENUMS = os.path.join(ROOT, "bindings", "cpp", "include", "korvane22", "enums.hpp")
OUT_RECORDS = os.path.join(ROOT, "bindings", "cpp", "include", "korvane22", "records.hpp")
OUT_TEST = os.path.join(ROOT, "tests", "bindings", "cpp", "enum_values.gen.h")

# Names that cannot be C++ identifiers: a case so named takes a trailing
# underscore.
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def cpp_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


def read_lines(path):
    try:
        with open(path, encoding="ascii") as f:
            for no, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                yield no, line
    except FileNotFoundError:
        genutil.fail(PROG, "cannot read %s" % path)


def parse_enums():
    enums = []
    where = os.path.relpath(ENUMS_TXT, ROOT)
    for no, line in read_lines(ENUMS_TXT):
        parts = line.split()
        if parts[0] == "enum":
            if len(parts) < 4 or not IDENT.match(parts[1]) or not IDENT.match(parts[2]):
                genutil.fail(PROG, "%s:%d: expected 'enum NAME CTYPE TEXT'" % (where, no))
            enums.append({"name": parts[1], "ctype": parts[2], "text": " ".join(parts[3:]),
                          "cases": [], "nocase": []})
            continue
        if not enums:
            genutil.fail(PROG, "%s:%d: a case before the first enum" % (where, no))
        e = enums[-1]
        if len(parts) != 3 or not parts[1].isdigit() or not IDENT.match(parts[2]):
            genutil.fail(PROG, "%s:%d: expected 'NAME RAW CCONSTANT' or '- RAW CCONSTANT'" % (where, no))
        raw = int(parts[1])
        if raw > 0xFFFFFFFF:
            genutil.fail(PROG, "%s:%d: raw value beyond 32 bits" % (where, no))
        if parts[0] == "-":
            e["nocase"].append((raw, parts[2]))
            continue
        if not IDENT.match(parts[0]):
            genutil.fail(PROG, "%s:%d: bad case name %r" % (where, no, parts[0]))
        e["cases"].append((parts[0], raw, parts[2]))
    for e in enums:
        raws = [raw for _, raw, _ in e["cases"]] + [raw for raw, _ in e["nocase"]]
        if len(set(raws)) != len(raws):
            genutil.fail(PROG, "%s: enum %s repeats a raw value" % (where, e["name"]))
        names = [cpp_name(n) for n, _, _ in e["cases"]]
        if len(set(names)) != len(names):
            genutil.fail(PROG, "%s: enum %s repeats a case name" % (where, e["name"]))
        if not e["cases"]:
            genutil.fail(PROG, "%s: enum %s has no case" % (where, e["name"]))
    return enums


SCALARS = {"int8": "int8_t", "int16": "int16_t", "int32": "int32_t", "int64": "int64_t",
           "uint8": "uint8_t", "uint16": "uint16_t", "uint32": "uint32_t", "uint64": "uint64_t",
           "double": "double", "bool": "bool"}


def parse_records(enum_names):
    records = []
    where = os.path.relpath(RECORDS_TXT, ROOT)
    for no, line in read_lines(RECORDS_TXT):
        parts = line.split()
        if parts[0] == "record":
            if len(parts) < 4:
                genutil.fail(PROG, "%s:%d: expected 'record NAME CTYPE TEXT'" % (where, no))
            records.append({"name": parts[1], "ctype": parts[2], "text": " ".join(parts[3:]), "fields": []})
            continue
        if not records or len(parts) != 3:
            genutil.fail(PROG, "%s:%d: expected 'NAME KIND CFIELD'" % (where, no))
        name, kind, cfield = parts
        f = {"name": name, "cfield": cfield}
        if kind in SCALARS:
            f.update(kind="scalar", type=SCALARS[kind])
        elif kind == "char":
            f.update(kind="char", type="int8_t")
        elif kind == "int64<int32":
            f.update(kind="narrow", type="int64_t")
        elif kind == "string":
            f.update(kind="string", type="std::string")
        elif kind.startswith("enum:") and kind[5:] in enum_names:
            f.update(kind="enum", type=kind[5:])
        elif kind.startswith("list:"):
            _, t, n = kind.split(":")
            f.update(kind="list", type="std::vector<%s>" % SCALARS[t], count=int(n))
        elif kind.startswith("text:"):
            f.update(kind="text", type="std::string", size=int(kind[5:]))
        elif kind.startswith("record:") and kind[7:] in [r["name"] for r in records]:
            f.update(kind="record", type=kind[7:])
        else:
            genutil.fail(PROG, "%s:%d: unknown field kind %r" % (where, no, kind))
        records[-1]["fields"].append(f)
    return records


def c_enum_names():
    """C type name -> the name Korvane_enumString knows it by."""
    with open(C_ENUMS_H, encoding="ascii") as f:
        return dict(re.findall(r'^/\* (\w+) \("(\w+)"\)', f.read(), re.M))


ENUMS_HEAD = """\
/* Generated by tools/gen_binding.py from tools/data/binding_enums.txt: do not edit. */
/*
 * The binding's enumerations: one enum class per C enumeration that the
 * binding's methods, events and records use. Every case carries the raw
 * value of the C constant it mirrors, and the cases are declared in the
 * binding's order, which is not the order of the raw values.
 *
 * Names: a case whose name is a C++ keyword takes a trailing underscore
 * (VoltageRange::auto_, FanMode::auto_).
 *
 * Members of every enumeration E (free functions, found by argument-dependent
 * lookup):
 *   rawValue(e)          the raw value, what the binding passes to the C library
 *   fromRaw<E>(raw)      the case with that raw value, or std::nullopt
 *   hasCase(e)           whether e is one of the named cases
 *   casePosition(e)      the case's position in the declaration order
 *   std::hash<E>         hashes the case's position
 *
 * Values without a case: the C library can report values that have no case
 * (device identifiers and classes of devices the binding gives no name,
 * server kinds other than the three remote ones, codes of a newer library).
 * The binding's one rule for them: a value the C library reports (a getter's
 * result, an event's argument, a record's field, a return code) is kept
 * unchanged in the enumeration. Each E has uint32_t as its fixed underlying
 * type and so holds every 32-bit value; such a value equals no named case,
 * hasCase() is false for it, fromRaw() gives std::nullopt for its raw value,
 * and passed back to the C library it passes the very value the library gave.
 * Nothing is thrown and nothing is lost.
 */
#ifndef KORVANE22_ENUMS_HPP
#define KORVANE22_ENUMS_HPP

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace korvane22 {

// The cases of a binding enumeration in declaration order; specialised for
// every one of them below.
template <class E>
struct EnumCases;

template <class E>
concept BindingEnum = requires { EnumCases<E>::cases; };"""

ENUMS_TAIL = """
// The raw value of a case (or of a value without a case).
template <BindingEnum E>
constexpr uint32_t rawValue(E e) noexcept {
	return static_cast<uint32_t>(e);
}

// The position of the case in the declaration order; std::nullopt for a
// value without a case.
template <BindingEnum E>
constexpr std::optional<std::size_t> casePosition(E e) noexcept {
	const auto &cases = EnumCases<E>::cases;
	for (std::size_t i = 0; i < cases.size(); i++) {
		if (cases[i] == e)
			return i;
	}
	return std::nullopt;
}

// Whether the value is one of the named cases.
template <BindingEnum E>
constexpr bool hasCase(E e) noexcept {
	return casePosition(e).has_value();
}

// The case whose raw value is raw, or std::nullopt when no case has it.
template <BindingEnum E>
constexpr std::optional<E> fromRaw(uint32_t raw) noexcept {
	const E e = static_cast<E>(raw);
	if (hasCase(e))
		return e;
	return std::nullopt;
}

} // namespace korvane22

// Hashing by the case's position in the declaration order; a value without a
// case hashes its raw value, apart from every position.
template <korvane22::BindingEnum E>
struct std::hash<E> {
	std::size_t operator()(E e) const noexcept {
		const auto pos = korvane22::casePosition(e);
		return std::hash<uint64_t>{}(pos ? static_cast<uint64_t>(*pos) : (uint64_t{1} << 32) | korvane22::rawValue(e));
	}
};

#endif // KORVANE22_ENUMS_HPP
"""


def gen_enums(enums):
    out = [ENUMS_HEAD]
    for e in enums:
        out.append("")
        out.append("// %s: %s (C: %s), %d cases." % (e["name"], e["text"], e["ctype"], len(e["cases"])))
        if e["nocase"]:
            out.append("// C values without a case: %s." % ", ".join(
                "%d %s" % (raw, c) for raw, c in e["nocase"]))
        out.append("enum class %s : uint32_t {" % e["name"])
        for name, raw, c in e["cases"]:
            out.append("\t%s = %d, // %s" % (cpp_name(name), raw, c))
        out.append("};")
        out.append("template <>")
        out.append("struct EnumCases<%s> {" % e["name"])
        out.append("\tstatic constexpr std::array<%s, %d> cases = {" % (e["name"], len(e["cases"])))
        for name, _, _ in e["cases"]:
            out.append("\t    %s::%s," % (e["name"], cpp_name(name)))
        out.append("\t};")
        out.append("};")
    out.append(ENUMS_TAIL)
    return "\n".join(out)


RECORDS_HEAD = """\
/* Generated by tools/gen_binding.py from tools/data/binding_records.txt: do not edit. */
/*
 * The binding's value records: plain values with every field public, a
 * memberwise constructor, an explicit constructor from the C record and
 * cstruct(), the C record made from the binding record.
 *
 * From the C record: every field is copied; a C array becomes a list of its
 * full length (zero entries included); a fixed C text field is read up to
 * its first zero byte, and never beyond the field; a null C text reads as
 * the empty text; an enumeration value without a case is kept as the rule in
 * korvane22/enums.hpp says.
 *
 * cstruct() starts from a C record of zero bytes and writes every field. It
 * refuses a record that does not fit the C record, with a KorvaneError of
 * code invalidArgument and a text that names the field, at the first field
 * that does not fit: a list longer than its C array, a text longer than its
 * C field leaves room for the terminating zero, an int64 outside the C
 * field's int32 range. The C form of a record with texts points into the
 * record's own strings: it is valid while the record lives unchanged, so
 * cstruct() cannot be called on a temporary record.
 */
#ifndef KORVANE22_RECORDS_HPP
#define KORVANE22_RECORDS_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "korvane22/enums.hpp"
#include "korvane22/error.hpp"
#include "korvane22/records.h"

namespace korvane22 {"""

RECORDS_TAIL = """
} // namespace korvane22

#endif // KORVANE22_RECORDS_HPP
"""


def gen_records(records):
    out = [RECORDS_HEAD]
    for r in records:
        name, fields = r["name"], r["fields"]
        has_text = any(f["kind"] == "string" for f in fields)
        out.append("")
        out.append("// %s: %s (C: %s)." % (name, r["text"], r["ctype"]))
        out.append("struct %s {" % name)
        for f in fields:
            init = "{}" if f["kind"] in ("scalar", "char", "narrow", "enum") else ""
            out.append("\t%s %s%s;" % (f["type"], f["name"], init))
        out.append("")
        out.append("\t%s() = default;" % name)
        params = ", ".join("%s %s_" % (f["type"], f["name"]) for f in fields)
        inits = ", ".join(
            "%s(%s)" % (f["name"], ("std::move(%s_)" if f["type"].startswith("std::") else "%s_") % f["name"])
            for f in fields)
        out.append("\t%s(%s)" % (name, params))
        out.append("\t    : %s {}" % inits)
        # From the C record.
        out.append("\texplicit %s(const ::%s &c) {" % (name, r["ctype"]))
        for f in fields:
            n, cf, k = f["name"], "c." + f["cfield"], f["kind"]
            if k in ("scalar", "narrow"):
                out.append("\t\t%s = %s;" % (n, cf))
            elif k == "char":
                out.append("\t\t%s = static_cast<int8_t>(%s);" % (n, cf))
            elif k == "enum":
                out.append("\t\t%s = static_cast<%s>(static_cast<uint32_t>(%s));" % (n, f["type"], cf))
            elif k == "string":
                out.append("\t\t%s = %s != nullptr ? std::string(%s) : std::string();" % (n, cf, cf))
            elif k == "list":
                out.append("\t\t%s.assign(std::begin(%s), std::end(%s));" % (n, cf, cf))
            elif k == "text":
                out.append("\t\t%s.assign(%s, strnlen(%s, sizeof %s));" % (n, cf, cf, cf))
            elif k == "record":
                out.append("\t\t%s = %s(%s);" % (n, f["type"], cf))
        out.append("\t}")
        # To the C record.
        if has_text:
            out.append("\t// The C form; its texts point into this record's strings.")
            out.append("\t::%s cstruct() const & {" % r["ctype"])
        else:
            out.append("\t// The C form.")
            out.append("\t::%s cstruct() const {" % r["ctype"])
        out.append("\t\t::%s c;" % r["ctype"])
        out.append("\t\tstd::memset(&c, 0, sizeof c);")
        for f in fields:
            n, cf, k = f["name"], "c." + f["cfield"], f["kind"]
            if k == "scalar":
                out.append("\t\t%s = %s;" % (cf, n))
            elif k == "char":
                out.append("\t\t%s = static_cast<char>(%s);" % (cf, n))
            elif k == "narrow":
                out.append("\t\t%s = detail::narrowInt32(%s, \"%s\");" % (cf, n, n))
            elif k == "enum":
                out.append("\t\t%s = static_cast<decltype(%s)>(rawValue(%s));" % (cf, cf, n))
            elif k == "string":
                out.append("\t\t%s = %s.c_str();" % (cf, n))
            elif k == "list":
                out.append("\t\tif (%s.size() > %d)" % (n, f["count"]))
                out.append("\t\t\tthrow KorvaneError(ErrorCode::invalidArgument, "
                           "\"%s array must have at most %d elements\");" % (n, f["count"]))
                out.append("\t\tstd::copy(%s.begin(), %s.end(), std::begin(%s));" % (n, n, cf))
            elif k == "text":
                out.append("\t\tif (%s.size() > sizeof %s - 1)" % (n, cf))
                out.append("\t\t\tthrow KorvaneError(ErrorCode::invalidArgument, "
                           "\"%s must have at most %d bytes\");" % (n, f["size"] - 1))
                out.append("\t\tstd::memcpy(%s, %s.data(), %s.size());" % (cf, n, n))
            elif k == "record":
                out.append("\t\t%s = %s.cstruct();" % (cf, n))
        out.append("\t\treturn c;")
        out.append("\t}")
        if has_text:
            out.append("\t::%s cstruct() const && = delete;" % r["ctype"])
        out.append("")
        out.append("\tbool operator==(const %s &) const = default;" % name)
        out.append("};")
    out.append(RECORDS_TAIL)
    return "\n".join(out)


def gen_test(enums):
    names = c_enum_names()
    out = ["/* Generated by tools/gen_binding.py from tools/data/binding_enums.txt: do not edit. */",
           "// Every case's raw value against the C header's constant, and every C",
           "// value listed without a case, checked at compile time; and per",
           "// enumeration the raw values of its cases and of its C values without a",
           "// case, for the test that asks the C library for every value it names.",
           "#ifndef KORVANE_TEST_BINDINGS_ENUM_VALUES_GEN_H",
           "#define KORVANE_TEST_BINDINGS_ENUM_VALUES_GEN_H",
           "",
           "#include <cstdint>",
           "#include <vector>",
           "",
           "#include \"korvane22/enums.h\"",
           "#include \"korvane22/enums.hpp\"",
           "",
           "namespace enum_values {",
           "",
           "using namespace korvane22;"]
    for e in enums:
        out.append("")
        out.append("static_assert(EnumCases<%s>::cases.size() == %d);" % (e["name"], len(e["cases"])))
        for name, _, c in e["cases"]:
            out.append("static_assert(rawValue(%s::%s) == %s);" % (e["name"], cpp_name(name), c))
            out.append("static_assert(fromRaw<%s>(%s) == %s::%s);" % (e["name"], c, e["name"], cpp_name(name)))
        for _, c in e["nocase"]:
            out.append("static_assert(!fromRaw<%s>(%s));" % (e["name"], c))
    out.append("")
    out.append("struct Table {")
    out.append("\tconst char *bindingName;")
    out.append("\tconst char *cName; // the C enumeration's name for Korvane_enumString")
    out.append("\tstd::vector<uint32_t> cases;")
    out.append("\tstd::vector<uint32_t> withoutCase;")
    out.append("};")
    out.append("")
    out.append("inline const std::vector<Table> &tables() {")
    out.append("\tstatic const std::vector<Table> t = {")
    for e in enums:
        if e["ctype"] not in names:
            genutil.fail(PROG, "enum %s: the C header has no enumeration %s" % (e["name"], e["ctype"]))
        out.append("\t    {\"%s\", \"%s\", {%s}, {%s}}," % (
            e["name"], names[e["ctype"]],
            ", ".join("%d" % raw for _, raw, _ in e["cases"]),
            ", ".join("%d" % raw for raw, _ in e["nocase"])))
    out.append("\t};")
    out.append("\treturn t;")
    out.append("}")
    out.append("")
    out.append("} // namespace enum_values")
    out.append("")
    out.append("#endif // KORVANE_TEST_BINDINGS_ENUM_VALUES_GEN_H")
    return "\n".join(out) + "\n"


def main():
    args = genutil.parse_args(__doc__)
    enums = parse_enums()
    records = parse_records({e["name"] for e in enums})
    outputs = [(OUT_ENUMS, gen_enums(enums)), (OUT_RECORDS, gen_records(records)), (OUT_TEST, gen_test(enums))]
    return genutil.write_outputs(PROG, outputs, args.check)


if __name__ == "__main__":
    raise SystemExit(main())
