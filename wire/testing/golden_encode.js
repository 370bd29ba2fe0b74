// Encodes one filled-in value of every tavro.v1 message with protobufjs, an
// encoder independent of the server's, and prints one JSON line per message:
// {"type": full name, "json": the value in proto3 JSON, "hex": its bytes}.
// Usage: node golden_encode.js <proto root>
'use strict';
const path = require('path');
const protobuf = require('protobufjs');

const protoRoot = process.argv[2];
const files = ['common', 'training', 'catalog', 'trigger', 'job', 'eval', 'audit', 'pipeline',
               'embedding', 'inference', 'gang', 'error/error_detail'].map((p) => `tavro/v1/${p}.proto`);
const root = new protobuf.Root();
root.resolvePath = (origin, target) => path.join(protoRoot, target);
root.loadSync(files, {keepCase: true});
root.resolveAll();

// Values chosen to exercise the encoding: negative int32/int64 (ten-byte
// varints), the largest uint64, multi-byte UTF-8, bytes with 0x00 and 0xff.
function scalar(f) {
  switch (f.type) {
    case 'string': return `s${f.id}\u00e9\u4e2d`;
    case 'bytes': return Buffer.from([f.id, 0, 255]).toString('base64');
    case 'bool': return true;
    case 'int32': case 'sint32': case 'sfixed32': return -f.id;
    case 'uint32': case 'fixed32': return 1000 * f.id;
    case 'int64': case 'sint64': case 'sfixed64': return '-123456789012';
    case 'uint64': case 'fixed64': return '18446744073709551615';
    case 'float': return 1.5;
    case 'double': return -2.25;
    default: return undefined;
  }
}

function value(f, resolved, depth) {
  if (resolved instanceof protobuf.Enum) {
    const numbers = Object.values(resolved.values);
    return Math.max(...numbers);
  }
  if (resolved instanceof protobuf.Type) return depth < 3 ? fill(resolved, depth + 1) : {};
  return scalar(f);
}

// A oneof is filled with its first member unless `pick` names another.
function fill(type, depth, pick = {}) {
  const out = {};
  for (const f of type.fieldsArray) {
    if (f.partOf) {
      const chosen = pick[f.partOf.name] || f.partOf.fieldsArray[0].name;
      if (f.name !== chosen) continue;
    }
    const v = () => value(f, f.resolvedType, depth);
    if (f.map) out[f.name] = {[`k${f.id}`]: v()};
    else if (f.repeated) out[f.name] = [v(), v()];
    else out[f.name] = v();
  }
  return out;
}

function* types(ns) {
  for (const nested of ns.nestedArray) {
    if (nested instanceof protobuf.Type) yield nested;
    if (nested.nestedArray) yield* types(nested);
  }
}

function emit(type, pick) {
  const message = type.fromObject(fill(type, 0, pick));
  const bytes = type.encode(message).finish();
  const json = type.toObject(message, {longs: String, enums: Number, bytes: String});
  console.log(JSON.stringify({type: type.fullName.slice(1), json, hex: Buffer.from(bytes).toString('hex')}));
}

// Every message once, then once more for each further member of each of its
// oneofs, so that every member's tag and type is encoded.
for (const type of types(root.lookup('tavro.v1'))) {
  emit(type, {});
  for (const oneof of type.oneofsArray)
    for (const member of oneof.fieldsArray.slice(1)) emit(type, {[oneof.name]: member.name});
}
