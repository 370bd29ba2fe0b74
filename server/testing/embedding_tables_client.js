// Embedding tables through a running tavro-server with @grpc/grpc-js:
// vectors imported from a Parquet file under the source root, searched by
// their index and checked against a brute-force search over the same
// vectors, and the upkeep methods (compaction and version expiry).
// Usage: node embedding_tables_client.js <port> <case> [args...]
'use strict';
const fs = require('fs');
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

const WIDTH = 64;

// The vectors the test wrote beside the Parquet file: little-endian f32,
// row i is key `k<i>`, already of unit length.
function readVectors(file) {
  const bytes = fs.readFileSync(file);
  const all = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const rows = [];
  for (let i = 0; i < all.length / WIDTH; ++i) rows.push(all.subarray(i * WIDTH, (i + 1) * WIDTH));
  return rows;
}

// Queries from the rows' own distribution: stored rows (a fixed choice,
// xorshift32) moved a little (Box-Muller noise) and renormalised.
function queries(vectors, n, seed) {
  let x = seed >>> 0;
  const next = () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return (x + 1) / 4294967297; };
  const out = [];
  for (let q = 0; q < n; ++q) {
    const base = vectors[Math.floor(next() * vectors.length)];
    const v = Array.from(base, (c) => c + 0.05 * Math.sqrt(-2 * Math.log(next())) * Math.cos(2 * Math.PI * next()));
    const norm = Math.hypot(...v);
    out.push(v.map((c) => c / norm));
  }
  return out;
}

function bruteForce(vectors, query, k, admit) {
  const scored = [];
  vectors.forEach((v, i) => {
    if (!admit(i)) return;
    let dot = 0;
    for (let j = 0; j < WIDTH; ++j) dot += v[j] * query[j];
    scored.push([dot, `k${i}`]);
  });
  scored.sort((a, b) => b[0] - a[0]);
  return scored.slice(0, k).map((x) => x[1]);
}

// Mean recall@k of the server's search against brute force over the
// admitted rows.
async function recall(c, md, table, vectors, filter, admit) {
  let found = 0;
  const qs = queries(vectors, 40, 0x9e3779b9);
  for (const q of qs) {
    const hits = s.batchRows((await s.call(c.embedding, 'Search',
      { source_id: 'docs', embedding_table: table, query_vector: { values: q }, k: 10,
        ...(filter ? { filter } : {}) }, md)).reply.batch).map((r) => String(r.id));
    assert.ok(hits.length <= 10, `${hits.length} hits`);
    for (const id of hits) assert.ok(admit(Number(id.slice(1))), `${id} does not pass ${filter}`);
    const truth = new Set(bruteForce(vectors, q, 10, admit));
    found += hits.filter((id) => truth.has(id)).length;
  }
  return found / (10 * qs.length);
}

// The raw reply bytes of a unary call: the wire layout as sent.
function rawCall(port, method, request, md) {
  const def = s.definition.EmbeddingService.service[method];
  const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
  return new Promise((resolve, reject) => client.makeUnaryRequest(def.path, def.requestSerialize,
    (b) => b, request, md, (err, reply) => { client.close(); return err ? reject(err) : resolve(reply); }));
}

const cases = {
  // args = data directory (docs/ with docs.csv of id, bucket = i % 4;
  // vectors/vectors.parquet and vectors/vectors.f32 of the same rows).
  async import_search(port) {
    const [data] = args;
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    await s.call(c.catalog, 'AddSource', { source_id: 'docs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'docs'), format: 'FILE_FORMAT_CSV' } }, a);
    const request = { source_id: 'docs', model_id: 'acme/encoder', key_column: 'id',
      vectors_url: path.join(data, 'vectors', 'vectors.parquet'), dimensions: WIDTH };
    const err = await s.refused(s.call(c.embedding, 'ImportEmbeddings', { ...request, dimensions: 0 }, a),
      S.INVALID_ARGUMENT, 'dimensions must be greater than 0', 'dimensions 0');
    assert.strictEqual(s.statusOf(err), null, 'a request refusal carries no detail');

    const imported = (await s.call(c.embedding, 'ImportEmbeddings', request, a)).reply;
    assert.deepStrictEqual([imported.source_id, imported.status, imported.row_count,
      imported.dimensions, imported.key_column, imported.kind, imported.cache_outcome],
    ['docs', 'ready', '20000', WIDTH, 'id', 'RESULT_TABLE_KIND_MODEL', { computed: {}, outcome: 'computed' }]);
    const table = imported.table_name;
    const segments = (await s.call(c.catalog, 'ListIndexSegments', { table_name: table }, a)).reply.segments;
    assert.ok(segments.length > 0, 'the imported table has no index segment');
    const indexed = segments.reduce((n, x) => n + Number(x.row_count), 0);
    assert.strictEqual(indexed, 20000, `segments hold ${indexed} rows`);

    const vectors = readVectors(path.join(data, 'vectors', 'vectors.f32'));
    const all = await recall(c, a, table, vectors, undefined, () => true);
    assert.ok(all >= 0.95, `recall@10 ${all}`);
    const filtered = await recall(c, a, table, vectors, 'bucket = 1', (i) => i % 4 === 1);
    assert.ok(filtered >= 0.95, `filtered recall@10 ${filtered}`);
    console.log(`recall@10 ${all}, filtered ${filtered}`);
  },

  // args = data directory. Tenant A's "emb_gen" (10 rows, generated from
  // docs) was written before the server started; the vectors Parquet file
  // is imported here.
  async maintenance(port) {
    const [data] = args;
    const c = s.clients(port);
    const session = await s.openSession(c, s.TENANT_A);
    const a = s.metadata({ 'tavro-session-id': session });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });
    const f = p.connect(port, { 'tavro-session-id': session });
    const update = (sql) => p.doPut(f, [{
      flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);
    const count = async (table) => Number(p.rows((await p.query(f, p.command('CommandStatementQuery',
      { query: `SELECT count(*) AS n FROM ${table}` }))).table)[0].n);

    for (const method of ['CompactEmbeddings', 'ExpireVersions']) {
      const err = await s.refused(s.call(c.embedding, method, {}, a), S.INVALID_ARGUMENT,
        'table is required', `${method} without a table`);
      assert.strictEqual(s.statusOf(err), null, `${method}: a request refusal carries no detail`);
    }
    await s.refused(s.call(c.embedding, 'CompactEmbeddings', { table: 'emb_gen' }, b), S.NOT_FOUND,
      undefined, 'B compacts A\'s table');

    // An insert gives the first version (the store refuses a first version
    // that masks rows of the table's own object), two deletes two more with
    // masked rows; the compaction rewrites the nine live rows into a fourth.
    await update("INSERT INTO emb_gen (_row_id, _source_id, vector) VALUES ('g10', 'docs', [0.0, -1.0])");
    await update("DELETE FROM emb_gen WHERE _row_id = 'g1'");
    await update("DELETE FROM emb_gen WHERE _row_id = 'g2'");
    const compacted = (await s.call(c.embedding, 'CompactEmbeddings', { table: 'emb_gen' }, a)).reply;
    const version = Number(compacted.version);
    assert.deepStrictEqual([compacted.table, Number(compacted.parent_version), compacted.scheduled,
      compacted.added, compacted.changed, compacted.removed, compacted.unchanged, compacted.unrealized,
      compacted.live_rows, compacted.masked_rows, compacted.outcome],
    ['emb_gen', version - 1, '0', '0', '0', '0', '9', '0', '9', '0', 'MAINTENANCE_OUTCOME_PUBLISHED']);
    // The outcome travels as the domain value plus one: field 12, value 1.
    const raw = await rawCall(port, 'CompactEmbeddings', { table: 'emb_gen' }, a);
    assert.ok(raw.includes(Buffer.from([0x60, 0x01])), `no outcome 1 in ${raw.toString('hex')}`);
    assert.strictEqual(await count('emb_gen'), 9);

    // Expiry: before 0 expires nothing; then everything but the current
    // version, ascending, in one packed field.
    const none = (await s.call(c.embedding, 'ExpireVersions', { table: 'emb_gen', before: 0 }, a)).reply;
    assert.deepStrictEqual([none.expired_versions, none.deleted_objects], [[], '0']);
    const current = version + 1;  // the second compaction above
    const expiredRaw = await rawCall(port, 'ExpireVersions', { table: 'emb_gen', before: current }, a);
    const packed = Buffer.from([0x12, current, ...Array.from({ length: current }, (_, i) => i)]);
    assert.ok(expiredRaw.includes(packed), `versions not packed: ${expiredRaw.toString('hex')}`);
    const again = (await s.call(c.embedding, 'ExpireVersions',
      { table: 'emb_gen', before: current }, a)).reply;
    assert.deepStrictEqual(again.expired_versions, [], 'expired twice');
    assert.strictEqual(await count('emb_gen'), 9);

    // An imported table is kept up by expiry but never compacted.
    const imported = (await s.call(c.embedding, 'ImportEmbeddings', { source_id: 'docs',
      model_id: 'acme/encoder', key_column: 'id', dimensions: WIDTH,
      vectors_url: path.join(data, 'vectors', 'vectors.parquet') }, a)).reply.table_name;
    await s.refused(s.call(c.embedding, 'CompactEmbeddings', { table: imported }, a),
      S.FAILED_PRECONDITION, `result table \`${imported}\` is not refreshable: not_embedding_table`,
      'compacting an imported table');
    const row = `[${Array.from({ length: WIDTH }, (_, i) => (i === 0 ? '1.0' : '0.0')).join(', ')}]`;
    await update(`INSERT INTO ${imported} (_row_id, _source_id, vector) VALUES ('k500', 'docs', ${row})`);
    await update(`DELETE FROM ${imported} WHERE _row_id = 'k1'`);
    await update(`DELETE FROM ${imported} WHERE _row_id = 'k2'`);
    const trimmed = (await s.call(c.embedding, 'ExpireVersions',
      { table: imported, before: 1 }, a)).reply;
    assert.deepStrictEqual(trimmed.expired_versions, ['0']);
    assert.ok(Number(trimmed.deleted_objects) > 0, 'nothing was deleted');
    assert.strictEqual(await count(imported), 499);
  },
};

p.main(cases);
