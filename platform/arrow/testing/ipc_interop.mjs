// Cross-checks our IPC streams against the apache-arrow JavaScript
// implementation.
//   check <in> <out>: reads the sample stream written by our writer, checks
//     every value of the first batch and that the later batches are its
//     slices, then writes all batches back with the JS writer to <out>.
//   make <out>: builds a table with the JS builders and writes it.
//   dump <in>: prints the first batch as normalized JSON.
import { readFileSync, writeFileSync } from 'node:fs';
import {
  RecordBatchReader, RecordBatchStreamWriter, tableFromArrays, vectorFromArray, makeTable,
  Dictionary, Utf8, Int32, Float32, FixedSizeList, Field, TimestampMicrosecond, List, Struct, Int64,
} from 'apache-arrow';

function norm(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return `${v}n`;
  if (v instanceof Uint8Array) return 'bytes:' + Buffer.from(v).toString('hex');
  if (typeof v === 'object') {
    const j = v.toJSON ? v.toJSON() : v;
    return JSON.stringify(j, (k, x) => (typeof x === 'bigint' ? `${x}` : x));
  }
  return v;
}

function columns(batch) {
  const out = {};
  for (const f of batch.schema.fields) {
    const col = batch.getChild(f.name);
    out[f.name] = [];
    for (let i = 0; i < batch.numRows; i++) out[f.name].push(norm(col.get(i)));
  }
  return out;
}

const EXPECTED = JSON.parse(readFileSync(new URL('./ipc_interop_expected.json', import.meta.url)));

function fail(msg) {
  console.error(msg);
  process.exit(1);
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'dump') {
  const batches = [...RecordBatchReader.from(readFileSync(a))];
  console.log(JSON.stringify(columns(batches[0])));
} else if (mode === 'check') {
  const reader = RecordBatchReader.from(readFileSync(a));
  const batches = [...reader];
  if (batches.length !== 3) fail(`expected 3 batches, got ${batches.length}`);
  const first = columns(batches[0]);
  for (const [name, want] of Object.entries(EXPECTED)) {
    if (!(name in first)) fail(`column ${name} is missing`);
    if (!same(first[name], want)) fail(`column ${name}: got ${JSON.stringify(first[name])}, want ${JSON.stringify(want)}`);
  }
  for (const name of Object.keys(first))
    if (!(name in EXPECTED)) fail(`unexpected column ${name}`);
  const sliced = columns(batches[1]);
  for (const [name, vals] of Object.entries(first))
    if (!same(sliced[name], vals.slice(1, 4))) fail(`sliced column ${name}: got ${JSON.stringify(sliced[name])}`);
  if (batches[2].numRows !== 0) fail('third batch should be empty');
  const schema = batches[0].schema;
  if (schema.metadata.get('origin') !== 'tavro') fail('schema metadata lost');
  if (schema.fields.find((f) => f.name === 'not_null_i64').nullable) fail('nullability lost');
  if (schema.fields.find((f) => f.name === 'ts_s_empty_tz').type.timezone !== '') fail('empty time zone lost');
  if (schema.fields.find((f) => f.name === 'ts_us').type.timezone != null) fail('time zone appeared');
  const out = RecordBatchStreamWriter.writeAll(batches).toUint8Array(true);
  writeFileSync(b, out);
} else if (mode === 'make') {
  const emb = new FixedSizeList(2, new Field('item', new Float32(), false));
  const table = makeTable({
    id: vectorFromArray([1n, 2n, null, 4n], new Int64()),
    name: vectorFromArray(['one', null, 'three', 'four'], new Utf8()),
    tag: vectorFromArray(['x', 'y', 'x', null], new Dictionary(new Utf8(), new Int32())),
    at: vectorFromArray([0, 1700000000123, null, -1], new TimestampMicrosecond('UTC')),
    vec: vectorFromArray([[1, 2], [3, 4], null, [5, 6]], emb),
    xs: vectorFromArray([[1, 2, 3], [], null, [4]], new List(new Field('item', new Int32(), true))),
    s: vectorFromArray([{ k: 1 }, { k: null }, null, { k: 4 }], new Struct([new Field('k', new Int32(), true)])),
  });
  writeFileSync(a, RecordBatchStreamWriter.writeAll(table).toUint8Array(true));
} else {
  fail(`unknown mode ${mode}`);
}
