#!/usr/bin/env python3
"""Adapts the SQL grammars to Debian's ANTLR 4.7.2 tool and C++ runtime 4.9,
then generates the C++ lexer and parser.

The pinned grammars are written for ANTLR 4.10 and later. This step:
  - expands the grammar-wide `caseInsensitive` option into case-insensitive
    literals and character sets (4.7.2 ignores the option) and drops the
    rule-level `caseInsensitive = false` options (4.7.2 cannot read them),
    leaving those rules case-sensitive;
  - writes the literal names that the expansion removes ('SELECT', 'WITH')
    into the lexer's .tokens file before the parser is generated, so the
    parser can name them and messages read "expecting {'(', 'ABORT', ...}";
  - renames rules whose names are C++ keywords (typename -> typename_);
  - writes `this.` as `this->` in actions and predicates;
  - includes our support-class header in the generated code;
  - regroups every parser block of more than 31 alternatives into nested
    blocks of at most 31: runtime 4.9 merges prediction configurations whose
    weak hash collides, which only happens from 32 alternatives up, and then
    rejects valid input. Blocks make no parse-tree node, so the accepted
    language and the tree stay the same.

Usage:
  grammar_rewrite.py generate --lexer L.g4 --parser P.g4 --out DIR
      --package NS [--lexer-header H] [--parser-header H] -- TOOL ARGS...
  grammar_rewrite.py selftest
"""

import argparse
import os
import re
import subprocess
import sys

MAX_ALTERNATIVES = 31

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}


class GrammarError(Exception):
    pass


# ---------------------------------------------------------------------------
# Tokens of a .g4 file. Every character of the file belongs to exactly one
# token, so joining the texts gives the file back.

class Tok:
    __slots__ = ("kind", "text")

    def __init__(self, kind, text):
        self.kind = kind
        self.text = text

    def __repr__(self):
        return f"{self.kind}:{self.text!r}"


PUNCT2 = ("->", "+=", "..", "::")
PUNCT1 = "()|:;#=?*+~.,<>@!^$"


def _skip_quoted(src, i, quote):
    """Index after the quoted text that starts at src[i] == quote."""
    i += 1
    while i < len(src):
        c = src[i]
        if c == "\\":
            i += 2
            continue
        if c == quote:
            return i + 1
        i += 1
    raise GrammarError("unterminated quoted text")


def _skip_action(src, i):
    """Index after the {...} action that starts at src[i]."""
    depth = 0
    while i < len(src):
        c = src[i]
        if c in "\"'":
            i = _skip_quoted(src, i, c)
            continue
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = len(src) if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            if j < 0:
                raise GrammarError("unterminated comment in action")
            i = j + 2
            continue
        if c == "\\":
            i += 2
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise GrammarError("unterminated action")


def tokenize(src):
    toks = []
    i = 0
    n = len(src)
    while i < n:
        c = src[i]
        if c.isspace():
            j = i
            while j < n and src[j].isspace():
                j += 1
            toks.append(Tok("ws", src[i:j]))
            i = j
        elif src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            toks.append(Tok("comment", src[i:j]))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            if j < 0:
                raise GrammarError("unterminated comment")
            toks.append(Tok("comment", src[i:j + 2]))
            i = j + 2
        elif c == "'":
            j = _skip_quoted(src, i, "'")
            toks.append(Tok("string", src[i:j]))
            i = j
        elif c == "{":
            j = _skip_action(src, i)
            if j < n and src[j] == "?":
                toks.append(Tok("pred", src[i:j + 1]))
                i = j + 1
            else:
                toks.append(Tok("action", src[i:j]))
                i = j
        elif c == "[":
            j = i + 1
            while j < n and src[j] != "]":
                j += 2 if src[j] == "\\" else 1
            if j >= n:
                raise GrammarError("unterminated set")
            toks.append(Tok("set", src[i:j + 1]))
            i = j + 1
        elif c.isalpha() or c == "_":
            j = i
            while j < n and (src[j].isalnum() or src[j] == "_"):
                j += 1
            toks.append(Tok("id", src[i:j]))
            i = j
        elif src[i:i + 2] in PUNCT2:
            toks.append(Tok("punct", src[i:i + 2]))
            i += 2
        elif c in PUNCT1:
            toks.append(Tok("punct", c))
            i += 1
        else:
            raise GrammarError(f"unexpected character {c!r} at offset {i}")
    return toks


def significant(toks, i):
    """Index of the first token at or after i that is not space or comment."""
    while i < len(toks) and toks[i].kind in ("ws", "comment"):
        i += 1
    return i


def significant_before(toks, i):
    i -= 1
    while i >= 0 and toks[i].kind in ("ws", "comment"):
        i -= 1
    return i


def is_punct(tok, text):
    return tok.kind == "punct" and tok.text == text


# ---------------------------------------------------------------------------
# The top-level structure: the grammar's options and its rules.

class Rule:
    def __init__(self, name, name_idx, fragment, options_idx, colon_idx, end_idx):
        self.name = name
        self.name_idx = name_idx
        self.fragment = fragment
        self.options_idx = options_idx  # the "options" id token, or None
        self.colon_idx = colon_idx
        self.end_idx = end_idx  # the closing ';'


class Grammar:
    def __init__(self, src):
        self.toks = tokenize(src)
        self.kind = None
        self.name = None
        self.options_idx = None  # the ACTION token of the grammar's options
        self.rules = []
        self._scan()

    def text(self):
        return "".join(t.text for t in self.toks)

    def _expect_semi(self, i):
        i = significant(self.toks, i)
        if i >= len(self.toks) or not is_punct(self.toks[i], ";"):
            raise GrammarError("expected ';'")
        return i

    def _scan(self):
        toks = self.toks
        i = significant(toks, 0)
        while i < len(toks):
            t = toks[i]
            if t.kind == "id" and t.text in ("lexer", "parser", "grammar"):
                j = i
                if t.text != "grammar":
                    self.kind = t.text
                    j = significant(toks, i + 1)
                else:
                    self.kind = "combined"
                j = significant(toks, j + 1)
                self.name = toks[j].text
                i = self._expect_semi(j + 1) + 1
            elif t.kind == "id" and t.text == "options" and not self.rules:
                j = significant(toks, i + 1)
                self.options_idx = j
                i = j + 1
            elif t.kind == "id" and t.text in ("tokens", "channels") and not self.rules:
                i = significant(toks, i + 1) + 1
            elif t.kind == "id" and t.text == "import":
                i = self._expect_semi(i + 1) + 1
            elif t.kind == "id" and t.text == "mode":
                j = significant(toks, i + 1)
                i = self._expect_semi(j + 1) + 1
            elif is_punct(t, "@"):
                j = significant(toks, i + 1)
                while True:
                    k = significant(toks, j + 1)
                    if is_punct(toks[k], "::"):
                        j = significant(toks, k + 1)
                        continue
                    break
                i = k + 1
            elif t.kind == "id":
                i = self._scan_rule(i)
            else:
                raise GrammarError(f"unexpected {t.text!r} at grammar level")
            i = significant(toks, i)

    def _scan_rule(self, i):
        toks = self.toks
        fragment = False
        if toks[i].text == "fragment":
            fragment = True
            i = significant(toks, i + 1)
        name_idx = i
        name = toks[i].text
        options_idx = None
        j = significant(toks, i + 1)
        while not is_punct(toks[j], ":"):
            if toks[j].kind == "id" and toks[j].text == "options":
                options_idx = j
            elif toks[j].kind == "id" and toks[j].text in ("returns", "locals", "throws"):
                raise GrammarError(f"rule {name}: '{toks[j].text}' is not supported")
            j = significant(toks, j + 1)
        colon = j
        depth = 0
        k = colon + 1
        while k < len(toks):
            t = toks[k]
            if is_punct(t, "("):
                depth += 1
            elif is_punct(t, ")"):
                depth -= 1
            elif is_punct(t, ";") and depth == 0:
                break
            k += 1
        else:
            raise GrammarError(f"rule {name} has no end")
        self.rules.append(Rule(name, name_idx, fragment, options_idx, colon, k))
        return k + 1

    def option_value(self, key):
        if self.options_idx is None:
            return None
        m = re.search(r"\b" + key + r"\s*=\s*([A-Za-z0-9_]+)\s*;", self.toks[self.options_idx].text)
        return m.group(1) if m else None


# ---------------------------------------------------------------------------
# Case-insensitive expansion of lexer rules.

ESCAPES = {"n": 0x0A, "r": 0x0D, "t": 0x09, "b": 0x08, "f": 0x0C}


def decode_units(body):
    """Splits literal or set content into (source text, code point or None)."""
    units = []
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            units.append((c, ord(c)))
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == "u":
            if body[i + 2] == "{":
                j = body.index("}", i)
                units.append((body[i:j + 1], int(body[i + 3:j], 16)))
                i = j + 1
            else:
                units.append((body[i:i + 6], int(body[i + 2:i + 6], 16)))
                i += 6
        elif nxt in "pP" and i + 2 < len(body) and body[i + 2] == "{":
            j = body.index("}", i)
            units.append((body[i:j + 1], None))
            i = j + 1
        else:
            units.append((body[i:i + 2], ESCAPES.get(nxt, ord(nxt))))
            i += 2
    return units


def is_ascii_letter(cp):
    return cp is not None and (0x41 <= cp <= 0x5A or 0x61 <= cp <= 0x7A)


def letter_set(cp):
    ch = chr(cp)
    return f"[{ch.upper()}{ch.lower()}]"


def expand_literal(text, as_set_only):
    """'SELECT' -> ([Ss] [Ee] ...), or the text unchanged without letters."""
    units = decode_units(text[1:-1])
    if not any(is_ascii_letter(cp) for _, cp in units):
        return text
    if len(units) == 1 or as_set_only:
        if len(units) != 1:
            raise GrammarError(f"cannot negate the literal {text}")
        return letter_set(units[0][1])
    pieces = []
    pending = ""
    for src, cp in units:
        if is_ascii_letter(cp):
            if pending:
                pieces.append(f"'{pending}'")
                pending = ""
            pieces.append(letter_set(cp))
        else:
            pending += src
    if pending:
        pieces.append(f"'{pending}'")
    return "(" + " ".join(pieces) + ")"


def set_ranges(body):
    """Code-point ranges of a character set's content."""
    units = decode_units(body)
    ranges = []
    i = 0
    while i < len(units):
        lo = units[i][1]
        if i + 2 < len(units) and units[i + 1][0] == "-" and lo is not None:
            hi = units[i + 2][1]
            ranges.append((lo, hi))
            i += 3
        else:
            if lo is not None:
                ranges.append((lo, lo))
            i += 1
    return ranges


def expand_set(text):
    """[A-Z_] -> [A-Z_a-z]: adds the other case of every ASCII letter."""
    ranges = set_ranges(text[1:-1])
    covered = set()
    for lo, hi in ranges:
        covered.update(cp for cp in range(max(lo, 0x41), min(hi, 0x7A) + 1) if is_ascii_letter(cp))
    wanted = set()
    for cp in covered:
        wanted.add(cp + 32 if cp <= 0x5A else cp - 32)
    missing = sorted(wanted - covered)
    if not missing:
        return text
    extra = ""
    k = 0
    while k < len(missing):
        j = k
        while j + 1 < len(missing) and missing[j + 1] == missing[j] + 1:
            j += 1
        extra += chr(missing[k]) if j == k else f"{chr(missing[k])}-{chr(missing[j])}"
        k = j + 1
    return text[:-1] + extra + "]"


def make_case_insensitive(g):
    """Applies the grammar-wide caseInsensitive option by hand."""
    opt = g.toks[g.options_idx]
    new_opt = re.sub(r"\s*caseInsensitive\s*=\s*true\s*;", "", opt.text)
    opt.text = new_opt
    for rule in g.rules:
        if rule.options_idx is not None:
            body_idx = significant(g.toks, rule.options_idx + 1)
            if "caseInsensitive" not in g.toks[body_idx].text:
                raise GrammarError(f"rule {rule.name}: unexpected rule options")
            if not re.fullmatch(r"\{\s*caseInsensitive\s*=\s*false\s*;\s*\}", g.toks[body_idx].text):
                raise GrammarError(f"rule {rule.name}: unsupported rule options")
            for k in range(rule.options_idx, body_idx + 1):
                g.toks[k].text = ""
            continue  # stays case-sensitive
        for k in range(rule.colon_idx + 1, rule.end_idx):
            t = g.toks[k]
            if t.kind == "string":
                nxt = significant(g.toks, k + 1)
                if nxt < len(g.toks) and is_punct(g.toks[nxt], ".."):
                    if expand_literal(t.text, False) != t.text:
                        raise GrammarError(f"rule {rule.name}: letter ranges are not supported")
                    continue
                prev = significant_before(g.toks, k)
                negated = prev >= 0 and is_punct(g.toks[prev], "~")
                t.text = expand_literal(t.text, negated)
            elif t.kind == "set":
                t.text = expand_set(t.text)


def literal_aliases(g):
    """(token name, literal) of every lexer rule that is one literal."""
    out = []
    for rule in g.rules:
        if rule.fragment:
            continue
        k = significant(g.toks, rule.colon_idx + 1)
        if g.toks[k].kind != "string":
            continue
        after = significant(g.toks, k + 1)
        t = g.toks[after]
        if after == rule.end_idx or is_punct(t, "->"):
            out.append((rule.name, g.toks[k].text))
    return out


def patch_tokens(tokens_path, aliases):
    """Adds 'LIT'=N lines for aliases the .tokens file does not have."""
    with open(tokens_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    numbers = {}
    literals = set()
    for line in lines:
        name, _, num = line.rpartition("=")
        if name.startswith("'"):
            literals.add(name)
        else:
            numbers[name] = num
    added = []
    for name, lit in aliases:
        if lit in literals or name not in numbers:
            continue
        literals.add(lit)
        added.append(f"{lit}={numbers[name]}")
    with open(tokens_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines + added) + "\n")
    return len(added)


# ---------------------------------------------------------------------------
# Rewrites that apply to every grammar.

def arrow_this(g):
    for t in g.toks:
        if t.kind in ("action", "pred"):
            t.text = re.sub(r"\bthis\.", "this->", t.text)


def rename_keywords(g, names):
    for t in g.toks:
        if t.kind == "id" and t.text in names:
            t.text += "_"


def keyword_rule_names(g):
    return {r.name for r in g.rules if r.name in CPP_KEYWORDS}


def insert_header(g, include):
    if g.options_idx is None:
        raise GrammarError("a grammar with a support class must have options")
    action = "\n@header {#include \"" + include + "\"}\n"
    g.toks[g.options_idx].text += action


# ---------------------------------------------------------------------------
# Regrouping of parser blocks with more than 31 alternatives.

class Block:
    def __init__(self, open_tok, alts, close_tok):
        self.open_tok = open_tok  # None for a rule's own block
        self.alts = alts  # list of alternatives, each a list of Tok or Block
        self.close_tok = close_tok
        self.seps = []  # the '|' tokens between alternatives


def parse_block(toks, i, end, open_tok):
    """Parses toks[i:] up to ')' (or end) into a Block; returns (Block, next)."""
    block = Block(open_tok, [[]], None)
    while i < end:
        t = toks[i]
        if is_punct(t, "("):
            inner, i = parse_block(toks, i + 1, end, t)
            block.alts[-1].append(inner)
            continue
        if is_punct(t, ")"):
            block.close_tok = t
            return block, i + 1
        if is_punct(t, "|"):
            block.seps.append(t)
            block.alts.append([])
        else:
            block.alts[-1].append(t)
        i += 1
    return block, i


def flatten(items):
    for item in items:
        if isinstance(item, Block):
            yield from flatten_block(item)
        else:
            yield item.text


def flatten_block(block):
    if block.open_tok is not None:
        yield block.open_tok.text
    for n, alt in enumerate(block.alts):
        if n:
            yield block.seps[n - 1].text
        yield from flatten(alt)
    if block.close_tok is not None:
        yield block.close_tok.text


def alt_text(alt):
    return "".join(flatten(alt))


def group_alternatives(texts):
    """Nests alternative texts into blocks of at most 31, recursively."""
    if len(texts) <= MAX_ALTERNATIVES:
        return texts
    groups = []
    for k in range(0, len(texts), MAX_ALTERNATIVES):
        chunk = texts[k:k + MAX_ALTERNATIVES]
        groups.append("(\n" + "\n|".join(chunk) + "\n)" if len(chunk) > 1 else chunk[0])
    return group_alternatives(groups)


def regroup_block(block):
    """Regroups nested blocks first, then this one; returns the new text."""
    for alt in block.alts:
        for n, item in enumerate(alt):
            if isinstance(item, Block):
                alt[n] = Tok("text", regroup_block(item))
    if len(block.alts) <= MAX_ALTERNATIVES:
        return "".join(flatten_block(block))
    texts = [alt_text(alt) + "\n" for alt in block.alts]
    inner = "\n|".join(group_alternatives(texts))
    return (block.open_tok.text if block.open_tok else "") + inner + "\n" + \
        (block.close_tok.text if block.close_tok else "")


def strip_labels(toks, start, end):
    """Drops '# Label' alternative labels and x= / x+= element labels."""
    for k in range(start, end):
        t = toks[k]
        if is_punct(t, "#"):
            t.text = ""
            j = significant(toks, k + 1)
            toks[j].text = ""
        elif t.kind == "punct" and t.text in ("=", "+="):
            j = significant_before(toks, k)
            if j >= 0 and toks[j].kind == "id" and not is_punct(toks[significant_before(toks, j)], "<"):
                toks[j].text = ""
                t.text = ""


def top_level_alternatives(toks, start, end):
    block, _ = parse_block(toks, start, end, None)
    return block


def max_alternatives(block):
    """The largest number of alternatives of the block or a block inside it."""
    inner = [max_alternatives(item) for alt in block.alts for item in alt if isinstance(item, Block)]
    return max([len(block.alts)] + inner)


def regroup_large_blocks(g, log):
    regrouped = []
    for rule in g.rules:
        start, end = rule.colon_idx + 1, rule.end_idx
        block = top_level_alternatives(g.toks, start, end)
        largest = max_alternatives(block)
        if largest <= MAX_ALTERNATIVES:
            continue
        if len(block.alts) > MAX_ALTERNATIVES:
            firsts = [next((t for t in alt if isinstance(t, Block) or t.kind not in ("ws", "comment")), None)
                      for alt in block.alts]
            if any(isinstance(f, Tok) and f.kind == "id" and f.text == rule.name for f in firsts):
                log(f"warning: left-recursive rule {rule.name} with {len(block.alts)} alternatives left as is")
                continue
            if any(is_punct(g.toks[k], "#") for k in range(start, end)):
                strip_labels(g.toks, start, end)
                block = top_level_alternatives(g.toks, start, end)
        text = regroup_block(block)
        for k in range(start, end):
            g.toks[k].text = ""
        g.toks[start].text = text
        regrouped.append(f"{rule.name} ({largest})")
    return regrouped


# ---------------------------------------------------------------------------
# Generation.

def run_tool(tool, out_dir, grammar_file, package):
    cmd = list(tool) + ["-Dlanguage=Cpp", "-no-listener", "-no-visitor", "-package", package,
                        "-Xexact-output-dir", "-o", ".", "-lib", ".", grammar_file]
    proc = subprocess.run(cmd, cwd=out_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    output = proc.stdout
    # 4.7.2 prints warnings and still succeeds; errors make it fail.
    if proc.returncode != 0 or re.search(r"^error\(", output, re.M):
        sys.stderr.write(output)
        raise GrammarError(f"the ANTLR tool failed on {grammar_file}")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def generate(args, tool):
    log = lambda msg: print(f"grammar_rewrite: {msg}", file=sys.stderr)
    os.makedirs(args.out, exist_ok=True)
    with open(args.lexer, encoding="utf-8") as f:
        lexer_src = f.read()
    with open(args.parser, encoding="utf-8") as f:
        parser_src = f.read()

    original_lexer = Grammar(lexer_src)
    lexer = Grammar(lexer_src)
    parser = Grammar(parser_src)
    if lexer.kind != "lexer" or parser.kind != "parser":
        raise GrammarError("expected a lexer grammar and a parser grammar")

    clashes = keyword_rule_names(lexer)
    if clashes:
        raise GrammarError(f"lexer tokens named like C++ keywords: {sorted(clashes)}")
    if lexer.option_value("caseInsensitive") == "true":
        make_case_insensitive(lexer)
    arrow_this(lexer)
    arrow_this(parser)
    rename_keywords(parser, keyword_rule_names(parser))
    regrouped = regroup_large_blocks(parser, log)
    if regrouped:
        log(f"{parser.name}: regrouped {', '.join(regrouped)}")
    if args.lexer_header:
        insert_header(lexer, args.lexer_header)
    if args.parser_header:
        insert_header(parser, args.parser_header)

    lexer_file = lexer.name + ".g4"
    parser_file = parser.name + ".g4"
    write_if_changed(os.path.join(args.out, lexer_file), lexer.text())
    write_if_changed(os.path.join(args.out, parser_file), parser.text())

    run_tool(tool, args.out, lexer_file, args.package)
    patch_tokens(os.path.join(args.out, lexer.name + ".tokens"), literal_aliases(original_lexer))
    run_tool(tool, args.out, parser_file, args.package)


# ---------------------------------------------------------------------------
# Self-test of the rewrites on small grammar pieces (run by CTest).

def selftest():
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")

    check("literal", expand_literal("'SELECT'", False), "([Ss] [Ee] [Ll] [Ee] [Cc] [Tt])")
    check("literal with non-letters", expand_literal("'0x'", False), "('0' [Xx])")
    check("literal with escapes", expand_literal("'U&\\''", False), "([Uu] '&\\'')")
    check("single letter", expand_literal("'e'", False), "[Ee]")
    check("no letters", expand_literal("'::'", False), "'::'")
    check("negated letter", expand_literal("'x'", True), "[Xx]")
    check("set", expand_set("[A-Z_]"), "[A-Z_a-z]")
    check("set already both cases", expand_set("[a-zA-Z]"), "[a-zA-Z]")
    check("hex digits", expand_set("[0-9A-F]"), "[0-9A-Fa-f]")
    check("escaped letters", expand_set("[\\u0041-\\u0043]"), "[\\u0041-\\u0043a-c]")
    check("wide range", expand_set("[A-Z_\\u007F-\\uFFFF]"), "[A-Z_\\u007F-\\uFFFFa-z]")
    check("no letters set", expand_set("[ \\t\\r\\n]"), "[ \\t\\r\\n]")
    check("escaped bracket", expand_set("[\\]x]"), "[\\]xX]")

    lexer = Grammar(
        "lexer grammar L;\noptions { superClass = B; caseInsensitive = true; }\n"
        "WITH: 'WITH';\nSEMI: ';' -> channel(HIDDEN);\n"
        "S options { caseInsensitive = false; }: 'N'? '\\'' ~'\\''* '\\'';\n"
        "ID: [A-Z_] ~[x]* {this.Check()}?;\nfragment F: 'abc';\n")
    aliases = literal_aliases(lexer)
    check("aliases", aliases, [("WITH", "'WITH'"), ("SEMI", "';'")])
    make_case_insensitive(lexer)
    arrow_this(lexer)
    insert_header(lexer, "b.h")
    check("lexer", lexer.text(),
          "lexer grammar L;\noptions { superClass = B; }\n@header {#include \"b.h\"}\n\n"
          "WITH: ([Ww] [Ii] [Tt] [Hh]);\nSEMI: ';' -> channel(HIDDEN);\n"
          "S : 'N'? '\\'' ~'\\''* '\\'';\n"
          "ID: [A-Z_a-z] ~[xX]* {this->Check()}?;\nfragment F: ([Aa] [Bb] [Cc]);\n")

    alts = " | ".join(f"T{n} x = a # L{n}" for n in range(40))
    parser = Grammar(f"parser grammar P;\nr: {alts} ;\ns: (" +
                     " | ".join(f"U{n}" for n in range(70)) + ") typename ;\ntypename: A;\n")
    rename_keywords(parser, keyword_rule_names(parser))
    regroup_large_blocks(parser, lambda msg: None)
    text = parser.text()
    check("labels dropped", ("#" in text, "x =" in text), (False, False))
    check("keyword renamed", text.count("typename_"), 2)
    reparsed = Grammar(text)
    for rule in reparsed.rules:
        block = top_level_alternatives(reparsed.toks, rule.colon_idx + 1, rule.end_idx)
        check(f"{rule.name} at most 31 alternatives", max_alternatives(block) <= MAX_ALTERNATIVES, True)
    order = re.findall(r"\bT(\d+)\b", text)
    check("order kept", order, [str(n) for n in range(40)])
    check("nested order kept", re.findall(r"\bU(\d+)\b", text), [str(n) for n in range(70)])

    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"grammar_rewrite_selftest_{os.getpid()}.tokens")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("WITH=1\nSEMI=2\n';'=2\n")
    patch_tokens(tmp, [("WITH", "'WITH'"), ("SEMI", "';'"), ("GONE", "'GONE'")])
    with open(tmp, encoding="utf-8") as f:
        check("patched tokens", f.read(), "WITH=1\nSEMI=2\n';'=2\n'WITH'=1\n")
    os.remove(tmp)

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    argv = sys.argv[1:]
    if argv[:1] == ["selftest"]:
        return selftest()
    tool = []
    if "--" in argv:
        cut = argv.index("--")
        argv, tool = argv[:cut], argv[cut + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["generate"])
    ap.add_argument("--lexer", required=True)
    ap.add_argument("--parser", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--lexer-header")
    ap.add_argument("--parser-header")
    args = ap.parse_args(argv)
    if not tool:
        ap.error("the ANTLR tool command follows '--'")
    try:
        generate(args, tool)
    except GrammarError as e:
        print(f"grammar_rewrite: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
