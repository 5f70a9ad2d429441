#!/usr/bin/env python3
"""Fences each template whose requires clause opens a line with clang-format off/on.

clang-format 14 does not know requires clauses: it joins the clause onto the declaration, reads
`&&` in it as an rvalue reference and moves `noexcept` to a line of its own. The fence covers
the template line, the clause and the declaration up to the end of its body. A template that is
already fenced is left alone, so running this twice changes nothing.

Usage: guard_requires.py FILE...   (rewrites the files in place; prints the ones it changed)
"""
import re
import sys

TEMPLATE = re.compile(r'^(\s*)template\s*<.*>\s*(requires\b.*)?$')
CLAUSE = re.compile(r'^\s*requires\b')
OFF = '// clang-format off'
ON = '// clang-format on'


def code_of(line):
    """The line without its comment and literals, enough to count braces."""
    line = re.sub(r'"(\\.|[^"\\])*"|\'(\\.|[^\'\\])*\'', '""', line)
    return line.split('//', 1)[0]


def declaration_end(lines, start):
    """The index of the last line of the declaration whose template line is lines[start]."""
    depth = 0
    for index in range(start + 1, len(lines)):
        code = code_of(lines[index])
        depth += code.count('{') - code.count('}')
        stripped = code.rstrip()
        if depth <= 0 and (stripped.endswith('}') or stripped.endswith(';')):
            return index
    return None


def guard(lines):
    out, index, changed = [], 0, False
    while index < len(lines):
        line = lines[index]
        match = TEMPLATE.match(line)
        opens_clause = match and (match.group(2) or (index + 1 < len(lines) and CLAUSE.match(lines[index + 1])))
        fenced = out and out[-1].strip() == OFF
        end = declaration_end(lines, index) if opens_clause and not fenced else None
        if end is None:
            out.append(line)
            index += 1
            continue
        indent = match.group(1)
        out.append(f'{indent}{OFF}\n')
        out.extend(lines[index:end + 1])
        out.append(f'{indent}{ON}\n')
        index, changed = end + 1, True
    return out, changed


def main(paths):
    for path in paths:
        with open(path, encoding='utf-8') as f:
            lines = f.readlines()
        guarded, changed = guard(lines)
        if changed:
            with open(path, 'w', encoding='utf-8') as f:
                f.writelines(guarded)
            print(path)


if __name__ == '__main__':
    main(sys.argv[1:])
