#!/usr/bin/env node
// Validates GraphQL query files against Shopify's Admin API schema, as
// published in the npm package @shopify/dev-mcp (its introspection of API
// version 2025-01), with graphql-js: buildClientSchema, parse, validate.
//
//   node scripts/validate-graphql.cjs [--bulk] [--no-deprecated] [--schema FILE] [--modules DIR] PATH...
//
// PATH is a .graphql file or a folder whose *.graphql files are all checked.
// --no-deprecated makes fields and values that the schema marks deprecated
// faults too.
// --bulk also applies the rules of bulkOperationRunQuery: one query with one
// to five connections, nested at most two deep, each read through
// `edges { node }`; `id` on every node that holds a nested connection; no
// connection inside a list field; no top-level `node`/`nodes`.
// --modules is the node_modules folder holding graphql and @shopify/dev-mcp
// (default: $SERVICE_NODE_MODULES, else ${XDG_CACHE_HOME:-$HOME/.cache}/service-node/node_modules,
// where scripts/install-deps puts them). --schema overrides the schema file
// (introspection JSON, gzipped or not).
// Prints one line per fault as FILE:LINE:COLUMN: message; exits 1 on any
// fault, 2 on a usage error.
'use strict';

const fs = require('fs');
const path = require('path');
const os = require('os');
const zlib = require('zlib');

function usage(message) {
    process.stderr.write(`validate-graphql: ${message}\n`);
    process.exit(2);
}

const args = process.argv.slice(2);
let bulk = false;
let noDeprecated = false;
let schemaFile = null;
let modules = process.env.SERVICE_NODE_MODULES ||
    path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'service-node',
              'node_modules');
const paths = [];
for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--bulk') bulk = true;
    else if (args[i] === '--no-deprecated') noDeprecated = true;
    else if (args[i] === '--schema') schemaFile = args[++i];
    else if (args[i] === '--modules') modules = args[++i];
    else if (args[i].startsWith('--')) usage(`unknown option ${args[i]}`);
    else paths.push(args[i]);
}
if (paths.length === 0) usage('no query file or folder given');
schemaFile = schemaFile ||
    path.join(modules, '@shopify', 'dev-mcp', 'data', 'admin_schema_2025-01.json.gz');

let graphql;
try {
    graphql = require(path.join(modules, 'graphql'));
} catch (e) {
    usage(`graphql not found in ${modules}: run scripts/install-deps`);
}
const {buildClientSchema, parse, validate, specifiedRules, NoDeprecatedCustomRule, visit,
       visitWithTypeInfo, TypeInfo, getNamedType, getNullableType, isListType, GraphQLError} = graphql;

function loadSchema(file) {
    let raw;
    try {
        raw = fs.readFileSync(file);
    } catch (e) {
        usage(`schema ${file} cannot be read: run scripts/install-deps`);
    }
    if (file.endsWith('.gz')) raw = zlib.gunzipSync(raw);
    const json = JSON.parse(raw.toString('utf8'));
    return buildClientSchema(json.data || json);
}

function queryFiles(p) {
    const stat = fs.statSync(p, {throwIfNoEntry: false});
    if (!stat) usage(`${p} does not exist`);
    if (!stat.isDirectory()) return [p];
    const files = fs.readdirSync(p).filter((f) => f.endsWith('.graphql')).sort()
        .map((f) => path.join(p, f));
    if (files.length === 0) usage(`${p} holds no .graphql file`);
    return files;
}

function isConnectionType(type) {
    const named = getNamedType(type);
    return named && named.name.endsWith('Connection') &&
        typeof named.getFields === 'function' && 'edges' in named.getFields();
}

// Shopify's own rules for bulkOperationRunQuery, beyond the schema's.
function bulkFaults(document, schema) {
    const faults = [];
    const fault = (node, message) => faults.push(new GraphQLError(message, {nodes: node}));
    const operations = document.definitions.filter((d) => d.kind === 'OperationDefinition');
    if (operations.length !== 1 || operations[0].operation !== 'query') {
        fault(operations[0] || document, 'a bulk operation runs exactly one query');
        return faults;
    }
    if (document.definitions.some((d) => d.kind === 'FragmentDefinition'))
        fault(document, 'fragments are not checked by this script: write the selections inline');
    const typeInfo = new TypeInfo(schema);
    const stack = [];  // one entry per enclosing field
    let connections = 0;
    visit(document, visitWithTypeInfo(typeInfo, {
        Field: {
            enter(node) {
                const type = typeInfo.getType();
                const parent = stack[stack.length - 1];
                const entry = {
                    node,
                    name: node.name.value,
                    connection: type ? isConnectionType(type) : false,
                    list: type ? isListType(getNullableType(type)) : false,
                    hasId: false,
                    nested: false,
                };
                if (stack.length === 0 && (entry.name === 'node' || entry.name === 'nodes'))
                    fault(node, `the top-level "${entry.name}" field is not allowed in bulk queries`);
                if (parent && entry.name === 'id') parent.hasId = true;
                if (parent && parent.connection && entry.name === 'nodes')
                    fault(node, `connection "${parent.name}" must be read through edges { node }`);
                if (entry.connection) {
                    ++connections;
                    const depth = 1 + stack.filter((e) => e.connection).length;
                    if (depth > 2)
                        fault(node, `connection "${entry.name}" is nested ${depth} deep (at most 2)`);
                    const list = stack.find((e) => e.list && e.name !== 'edges');
                    if (list)
                        fault(node, `connection "${entry.name}" inside the list field "${list.name}" ` +
                              '(Shopify: connection fields within a list field are not supported)');
                    // The node holding this connection is the nearest enclosing `node` field.
                    for (let i = stack.length - 1; i >= 0; --i) {
                        if (stack[i].name === 'node') {
                            stack[i].nested = true;
                            break;
                        }
                    }
                }
                stack.push(entry);
            },
            leave() {
                const entry = stack.pop();
                if (entry.name === 'node' && entry.nested && !entry.hasId)
                    fault(entry.node, 'a node that holds a nested connection must select "id"');
            },
        },
    }));
    if (connections === 0) fault(operations[0], 'a bulk query needs at least one connection');
    if (connections > 5) fault(operations[0], `${connections} connections (at most 5)`);
    return faults;
}

const schema = loadSchema(schemaFile);
let failed = 0;
let checked = 0;
for (const p of paths) {
    for (const file of queryFiles(p)) {
        const text = fs.readFileSync(file, 'utf8');
        let faults;
        try {
            const document = parse(text);
            faults = validate(schema, document,
                              noDeprecated ? [...specifiedRules, NoDeprecatedCustomRule] : specifiedRules);
            if (bulk) faults = faults.concat(bulkFaults(document, schema));
        } catch (e) {
            if (!(e instanceof GraphQLError)) throw e;
            faults = [e];
        }
        ++checked;
        for (const f of faults) {
            const where = f.locations && f.locations[0];
            process.stdout.write(`${file}:${where ? `${where.line}:${where.column}` : '1:1'}: ` +
                                 `${f.message}\n`);
        }
        if (faults.length > 0) ++failed;
        else process.stdout.write(`ok: ${file}\n`);
    }
}
process.stdout.write(`${checked - failed} passed, ${failed} failed\n`);
process.exit(failed > 0 ? 1 : 0);
