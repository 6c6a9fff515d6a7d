"""Writes the help texts of TreeSet's members as a C++ header, from the type stubs.

The stubs are the one source of every help text: an editor shows them, and
the module carries the same texts for help(). A method's text starts with the
signature line that inspect.signature() reads ("name($self, a, *, b=None)"
then "--"), made from the stub's own parameters.

    python docstrings.py STUB HEADER
"""

import ast
import sys

# Members whose help stays empty at run time: the stubs still explain them.
KEPT_EMPTY = {"tally_single_quintet", "__new__", "__len__"}


def constant_name(member):
    """tally_quintets -> kTallyQuintetsDoc, _check_batch_arguments -> kPrivateCheckBatchArgumentsDoc."""
    words = [word.capitalize() for word in member.split("_") if word]
    return "k" + ("Private" if member.startswith("_") else "") + "".join(words) + "Doc"


def decorators(function):
    return {d.id for d in function.decorator_list if isinstance(d, ast.Name)}


def signature_line(function, source, overloads):
    """The text signature of a stub method, without its annotations; a
    parameter has the default any of its overloads gives it."""
    args = function.args
    fallback = {}
    for other in overloads:
        for arg, default in zip(other.args.kwonlyargs, other.args.kw_defaults):
            if default is not None:
                fallback.setdefault(arg.arg, default)
    kinds = decorators(function)
    first = [] if "staticmethod" in kinds else ["$type" if "classmethod" in kinds else "$self"]
    given = args.posonlyargs + args.args
    defaults = [None] * (len(given) - len(args.defaults)) + list(args.defaults)
    written = [
        arg.arg if default is None else f"{arg.arg}={ast.get_source_segment(source, default)}"
        for arg, default in zip(given, defaults)
    ][len(first) :]
    if args.posonlyargs:
        written.insert(len(args.posonlyargs) - len(first), "/")
    elif not written and not args.kwonlyargs and first:
        written.append("/")
    if args.kwonlyargs:
        written.append("*")
        written += [
            arg.arg if default is None else f"{arg.arg}={ast.get_source_segment(source, default)}"
            for arg, default in zip(
                args.kwonlyargs, [d or fallback.get(a.arg) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
            )
        ]
    return f"{function.name}({', '.join(first + written)})"


def members(source):
    """{constant: text}: the module's and InternalFailure's texts, and each
    member of TreeSet that carries one."""
    tree = ast.parse(source)
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "TreeSet"]
    (failure,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "InternalFailure"]
    found = {"kModuleDoc": ast.get_docstring(tree), "kInternalFailureDoc": ast.get_docstring(failure)}
    overloads = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            overloads.setdefault(node.name, []).append(node)
    for node in cls.body:
        if not isinstance(node, ast.FunctionDef) or node.name in KEPT_EMPTY:
            continue
        text = ast.get_docstring(node)
        if text is None or constant_name(node.name) in found:
            continue  # an overload without the text, or one after it
        if "property" not in decorators(node):
            text = signature_line(node, source, overloads[node.name]) + "\n--\n\n" + text
        found[constant_name(node.name)] = text
    return found


def literal(text):
    """A C++ string literal of `text`, one source line per line of text."""
    lines = text.split("\n")
    escaped = [line.replace("\\", "\\\\").replace('"', '\\"') for line in lines]
    pieces = [f'    "{line}\\n"' for line in escaped[:-1]] + [f'    "{escaped[-1]}"']
    return "\n".join(pieces)


def main(stub, header):
    with open(stub, encoding="utf-8") as f:
        source = f.read()
    out = [
        "// Generated from the type stubs by packaging/docstrings.py: edit the stubs.",
        "#pragma once",
        "",
        "namespace norvane::py {",
        "",
    ]
    for name, text in members(source).items():
        out.append(f"inline constexpr const char* {name} =")
        out.append(literal(text) + ";")
        out.append("")
    out.append("}  // namespace norvane::py")
    text = "\n".join(out) + "\n"
    try:
        with open(header, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
