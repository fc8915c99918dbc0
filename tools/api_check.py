#!/usr/bin/env python3
"""Checks answers of the local API against docs/openapi.json.

  tools/api_check.py docs/openapi.json ANSWERS...

Each ANSWERS argument is a file, or a folder of *.jsonl files, holding one
recorded answer per line: {"method", "path", "status", "contentType",
"body"} (the end-to-end tests' client writes them). For every answer:

- a path and method the description has: a 2xx status must be described,
  the content type must be the described one, and a JSON body must match the
  described schema; an error status that is not described must still carry
  the Error document;
- anything else (an unlisted path, a method the path does not take) must be
  answered with the Error document, or 204 for OPTIONS.

Exit status 0 when everything matches, 1 with one line per mismatch, 77 when
python3-jsonschema is missing (the test is then skipped).
"""

import json
import os
import re
import sys
import urllib.parse

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)


def load_answers(args):
    for arg in args:
        files = [arg]
        if os.path.isdir(arg):
            files = sorted(os.path.join(arg, f) for f in os.listdir(arg) if f.endswith(".jsonl"))
        for name in files:
            with open(name, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if line.strip():
                        yield f"{os.path.basename(name)}:{number}", json.loads(line)


class Description:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = json.load(f)
        self.paths = []
        for template, item in self.doc["paths"].items():
            pattern = "^" + re.sub(r"\\\{[^}]+\\\}", ".+", re.escape(template)) + "$"
            self.paths.append((re.compile(pattern), template, item))
        self.error_schema = self.doc["components"]["schemas"]["Error"]

    def operation(self, path, method):
        for pattern, template, item in self.paths:
            if pattern.match(path):
                return template, item.get(method.lower())
        return None, None

    def validate(self, schema, document):
        # "#/components/schemas/..." references resolve against the schema's
        # root: the components go beside it.
        root = dict(schema, components=self.doc["components"])
        validator = Draft202012Validator(root)
        return [f"{'/'.join(str(p) for p in e.absolute_path) or '(document)'}: {e.message}"
                for e in validator.iter_errors(document)]


def check(description, answer):
    method, status = answer["method"], int(answer["status"])
    path = urllib.parse.unquote(answer["path"])  # the router matches decoded paths
    content_type, body = answer.get("contentType", ""), answer.get("body", "")
    if status == 0:
        return []  # the request itself failed; the test that sent it says so
    if method == "OPTIONS":
        return [] if status == 204 else [f"OPTIONS answered {status}, not 204"]
    if method == "HEAD":
        return []  # no body to check
    template, operation = description.operation(path, method)
    if template == "/" and status == 200:
        operation = description.doc["paths"]["/"]["get"]  # every method gets the page
    if operation is None or (str(status) not in operation["responses"] and status >= 400):
        if content_type != "application/json":
            return [f"{status} answered as {content_type!r}, not the Error document"]
        try:
            return description.validate(description.error_schema, json.loads(body))
        except ValueError as e:
            return [f"body is not JSON: {e}"]
    described = operation["responses"].get(str(status))
    if described is None:
        return [f"status {status} is not described for {method} {template}"]
    contents = described.get("content", {})
    if not contents:
        return [] if not body else [f"{status} has a body but none is described"]
    if content_type not in contents:
        return [f"content type {content_type!r} is not the described {sorted(contents)}"]
    if content_type != "application/json":
        return []
    try:
        document = json.loads(body)
    except ValueError as e:
        return [f"body is not JSON: {e}"]
    return description.validate(contents[content_type]["schema"], document)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    description = Description(sys.argv[1])
    failures = checked = 0
    for where, answer in load_answers(sys.argv[2:]):
        checked += 1
        for problem in check(description, answer):
            failures += 1
            print(f"{where}: {answer['method']} {answer['path']} {answer['status']}: {problem}")
    print(f"{checked} answers checked, {failures} mismatches", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
