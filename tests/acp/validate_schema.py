#!/usr/bin/python3
"""Checks JSON values against a definition of the ACP SDK's JSON Schema.

argv[1]: the schema file. Each stdin line: {"def": "<name under $defs>",
"value": <JSON>}. Prints one line per input: "ok" or "invalid: <reason>".
"""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
validator_class = jsonschema.validators.validator_for(schema)
for line in sys.stdin:
    if not line.strip():
        continue
    item = json.loads(line)
    wrapped = dict(schema)
    wrapped.pop("anyOf", None)
    wrapped["$ref"] = "#/$defs/" + item["def"]
    errors = list(validator_class(wrapped).iter_errors(item["value"]))
    if errors:
        best = jsonschema.exceptions.best_match(errors)
        print("invalid: " + best.message.replace("\n", " "))
    else:
        print("ok")
