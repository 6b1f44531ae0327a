"""Just enough GraphQL for the fake Admin API: parses the documents the live
source sends (operations with variables, fields with aliases and arguments,
inline fragments, named fragments) and executes one against resolvers, so the
fake answers whatever selection a query makes instead of a canned shape.

    document = parse(text)
    data, cost = execute(document, operation_name, variables, root, resolve)

`resolve(type_name, obj, field_name, args)` returns a field's value: a scalar,
`Obj(type_name, value)`, a list of those, or None. `cost` is Shopify's
requested cost of the selection (objects 1, connections 2 + first × nodes) and
the actual cost of what came back.
"""

import re

_TOKEN = re.compile(r'''
    (?P<skip>[\s,\ufeff]+|\#[^\n]*)
  | (?P<spread>\.\.\.)
  | (?P<punct>[!$&():=@\[\]{}|])
  | (?P<name>[_A-Za-z][_0-9A-Za-z]*)
  | (?P<number>-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)
  | (?P<block>"""(?:\\"""|[^"]|"(?!""))*""")
  | (?P<string>"(?:\\.|[^"\\\n])*")
''', re.VERBOSE)


class GraphQLError(Exception):
    pass


def _tokens(text):
    out, pos = [], 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise GraphQLError(f"unexpected character {text[pos]!r} at {pos}")
        pos = m.end()
        kind = m.lastgroup
        if kind != "skip":
            out.append((kind, m.group()))
    out.append(("end", ""))
    return out


class Field:
    __slots__ = ("alias", "name", "args", "selection")

    def __init__(self, alias, name, args, selection):
        self.alias, self.name, self.args, self.selection = alias, name, args, selection


class Fragment:
    __slots__ = ("on", "selection", "name")

    def __init__(self, on, selection, name=None):
        self.on, self.selection, self.name = on, selection, name


class Var:
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name


class Document:
    def __init__(self):
        self.operations = {}   # name -> (kind, selection)
        self.fragments = {}    # name -> Fragment


class _Parser:
    def __init__(self, text):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self, value=None):
        kind, text = self.toks[self.i]
        return text if value is None else text == value and kind in ("punct", "name", "spread")

    def take(self, value=None):
        kind, text = self.toks[self.i]
        if value is not None and text != value:
            raise GraphQLError(f"expected {value!r}, got {text!r}")
        self.i += 1
        return kind, text

    def document(self):
        doc = Document()
        while self.toks[self.i][0] != "end":
            if self.peek("{"):
                doc.operations[None] = ("query", self.selection())
                continue
            _, word = self.take()
            if word == "fragment":
                _, name = self.take()
                self.take("on")
                _, on = self.take()
                self.directives()
                doc.fragments[name] = Fragment(on, self.selection(), name)
            elif word in ("query", "mutation", "subscription"):
                name = None
                if self.toks[self.i][0] == "name":
                    name = self.take()[1]
                if self.peek("("):
                    self.variable_definitions()
                self.directives()
                doc.operations[name] = (word, self.selection())
            else:
                raise GraphQLError(f"unexpected {word!r}")
        return doc

    def variable_definitions(self):
        self.take("(")
        while not self.peek(")"):
            self.take("$")
            self.take()
            self.take(":")
            self.type_ref()
            if self.peek("="):
                self.take("=")
                self.value()
            self.directives()
        self.take(")")

    def type_ref(self):
        if self.peek("["):
            self.take("[")
            self.type_ref()
            self.take("]")
        else:
            self.take()
        if self.peek("!"):
            self.take("!")

    def directives(self):
        while self.peek("@"):
            self.take("@")
            self.take()
            if self.peek("("):
                self.arguments()

    def selection(self):
        self.take("{")
        items = []
        while not self.peek("}"):
            if self.peek("..."):
                self.take("...")
                if self.peek("on"):
                    self.take("on")
                    _, on = self.take()
                    self.directives()
                    items.append(Fragment(on, self.selection()))
                elif self.peek("{"):
                    items.append(Fragment(None, self.selection()))
                else:
                    _, name = self.take()
                    self.directives()
                    items.append(Fragment(None, None, name))
                continue
            _, name = self.take()
            alias = name
            if self.peek(":"):
                self.take(":")
                _, name = self.take()
            args = self.arguments() if self.peek("(") else {}
            self.directives()
            selection = self.selection() if self.peek("{") else None
            items.append(Field(alias, name, args, selection))
        self.take("}")
        return items

    def arguments(self):
        self.take("(")
        args = {}
        while not self.peek(")"):
            _, name = self.take()
            self.take(":")
            args[name] = self.value()
        self.take(")")
        return args

    def value(self):
        kind, text = self.toks[self.i]
        if text == "$" and kind == "punct":
            self.take()
            return Var(self.take()[1])
        if text == "[":
            self.take()
            items = []
            while not self.peek("]"):
                items.append(self.value())
            self.take("]")
            return items
        if text == "{":
            self.take()
            obj = {}
            while not self.peek("}"):
                _, key = self.take()
                self.take(":")
                obj[key] = self.value()
            self.take("}")
            return obj
        self.take()
        if kind == "number":
            return float(text) if any(c in text for c in ".eE") else int(text)
        if kind == "string":
            import json
            return json.loads(text)
        if kind == "block":
            return text[3:-3]
        if kind == "name":
            return {"true": True, "false": False, "null": None}.get(text, text)
        raise GraphQLError(f"unexpected {text!r}")


def parse(text):
    return _Parser(text).document()


class Obj:
    """A resolved object of GraphQL type `type`."""
    __slots__ = ("type", "value")

    def __init__(self, type_, value):
        self.type, self.value = type_, value


def _bind(value, variables):
    if isinstance(value, Var):
        return variables.get(value.name)
    if isinstance(value, list):
        return [_bind(v, variables) for v in value]
    if isinstance(value, dict):
        return {k: _bind(v, variables) for k, v in value.items()}
    return value


class _Run:
    def __init__(self, doc, variables, resolve):
        self.doc, self.variables, self.resolve = doc, variables, resolve
        self.actual = 0

    def fields(self, type_name, selection):
        """The fields of `selection` that apply to `type_name`, fragments flattened."""
        out = []
        for item in selection:
            if isinstance(item, Field):
                out.append(item)
                continue
            fragment = item if item.selection is not None else self.doc.fragments[item.name]
            if fragment.on is None or fragment.on == type_name or type_name is None:
                out.extend(self.fields(type_name, fragment.selection))
        return out

    def object(self, obj, selection):
        result = {}
        for field in self.fields(obj.type, selection):
            if field.name == "__typename":
                result[field.alias] = obj.type
                continue
            args = _bind(field.args, self.variables)
            value = self.resolve(obj.type, obj.value, field.name, args)
            result[field.alias] = self.complete(value, field)
        return result

    def complete(self, value, field):
        if isinstance(value, list):
            return [self.complete(v, field) for v in value]
        if isinstance(value, Obj):
            if value.type.endswith("Connection"):
                self.actual += 2
            elif not value.type.endswith(("PageInfo", "Edge")):
                self.actual += 1
            return self.object(value, field.selection or [])
        return value


def requested_cost(doc, selection, variables):
    """Shopify's static estimate: each object 1, each connection (or list with
    `first`) 2 plus `first` times one node's cost, `nodes(ids:)` each id's
    object; scalars 0."""
    total = 0
    for item in _flat(doc, selection):
        if item.selection is None or item.name == "pageInfo":
            continue
        args = _bind(item.args, variables)
        if item.name == "nodes" and "ids" in args:
            total += len(args.get("ids") or []) * (1 + requested_cost(doc, item.selection, variables))
        elif "first" in args or "last" in args:
            count = args.get("first") or args.get("last") or 0
            total += 2 + count * _node_cost(doc, item.selection, variables)
        else:
            total += 1 + requested_cost(doc, item.selection, variables)
    return total


def _flat(doc, selection):
    for item in selection:
        if isinstance(item, Field):
            yield item
        else:
            fragment = item if item.selection is not None else doc.fragments[item.name]
            yield from _flat(doc, fragment.selection)


def _node_cost(doc, selection, variables):
    """One node's cost in a connection's selection (`nodes` or `edges { node }`),
    or one item's in a plain list's."""
    fields = list(_flat(doc, selection))
    for item in fields:
        if item.name == "nodes":
            return 1 + requested_cost(doc, item.selection or [], variables)
        if item.name == "edges":
            for sub in _flat(doc, item.selection or []):
                if sub.name == "node":
                    return 1 + requested_cost(doc, sub.selection or [], variables)
            return 0
    return 1 + requested_cost(doc, selection, variables)


def execute(doc, operation_name, variables, root, resolve):
    """(data, (requested, actual)) of the named operation."""
    if operation_name not in doc.operations:
        if len(doc.operations) == 1:
            operation_name = next(iter(doc.operations))
        else:
            raise GraphQLError(f"no operation {operation_name!r}")
    kind, selection = doc.operations[operation_name]
    variables = variables or {}
    run = _Run(doc, variables, resolve)
    requested = requested_cost(doc, selection, variables)
    data = run.object(Obj("Mutation" if kind == "mutation" else "QueryRoot", root), selection)
    return data, (max(1, requested), max(1, run.actual))
