// Embedding generation and refresh through a running tavro-server with
// @grpc/grpc-js, over a local model the test wrote under [models]
// local_model_root and a file source "docs" (id, title).
// Usage: node embedding_gen_client.js <port> <case> [args...]
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

async function tenantA(c) {
  return s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
}

async function addDocs(c, md, data, id) {
  await s.call(c.catalog, 'AddSource', { source_id: id, source_kind: 'SOURCE_KIND_FILE',
    connection: { url: path.join(data, id), format: 'FILE_FORMAT_PARQUET' } }, md);
}

// The first hit's key of a search with the encoded query of `text`.
async function firstHit(c, md, model, table, text) {
  const vector = (await s.call(c.embedding, 'EncodeQuery',
    { model_id: model, modality: 1, text }, md)).reply.vector;
  const rows = s.batchRows((await s.call(c.embedding, 'Search',
    { source_id: 'docs', embedding_table: table, query_vector: { values: vector }, k: 3 },
    md)).reply.batch);
  assert.ok(rows.length > 0, 'no hit');
  return String(rows[0]._row_id !== undefined ? rows[0]._row_id : rows[0].id);
}

const cases = {
  // args = data directory, model path, row 7's title. Prints the table.
  async generate(port) {
    const [data, model, title7] = args;
    const c = s.clients(port);
    const a = await tenantA(c);
    await addDocs(c, a, data, 'docs');
    const full = { source_id: 'docs', model_id: model, key_column: 'id', columns: ['title'],
      modality: 1, cache: 2 };
    // The checks in their order, each with the later fields also wrong.
    for (const [label, request, text] of [
      ['no key column', { ...full, key_column: '', columns: [], modality: 0, cache: 9 },
        'key_column is required'],
      ['no columns', { ...full, columns: [], modality: 0, cache: 9 }, 'columns is required'],
      ['no modality', { ...full, modality: 0, cache: 9 }, 'modality must be specified'],
      ['unknown cache', { ...full, cache: 9 }, 'unknown cache policy'],
    ]) {
      await s.refused(s.call(c.embedding, 'GenerateEmbeddings', request, a), S.INVALID_ARGUMENT,
        text, label);
    }
    const made = (await s.call(c.embedding, 'GenerateEmbeddings', full, a)).reply;
    assert.deepStrictEqual([made.source_id, made.status, made.row_count, made.dimensions,
      made.key_column, made.cache_outcome.outcome], ['docs', 'ready', '20', 64, 'id', 'computed']);
    // Cache 0 is bypass: built anew; 1 reuses the equal table.
    const unspecified = (await s.call(c.embedding, 'GenerateEmbeddings', { ...full, cache: 0 }, a)).reply;
    assert.notStrictEqual(unspecified.table_name, made.table_name, 'cache 0 reused a table');
    assert.strictEqual(unspecified.cache_outcome.outcome, 'computed');
    const reused = (await s.call(c.embedding, 'GenerateEmbeddings', { ...full, cache: 1 }, a)).reply;
    assert.ok([made.table_name, unspecified.table_name].includes(reused.table_name),
      `cache 1 built ${reused.table_name}`);
    assert.notStrictEqual(reused.cache_outcome.outcome, 'computed');
    // A narrower table, and the image modality's one-column rule.
    const narrow = (await s.call(c.embedding, 'GenerateEmbeddings', { ...full, dimensions: 16 }, a)).reply;
    assert.strictEqual(narrow.dimensions, 16);
    await s.refused(s.call(c.embedding, 'GenerateEmbeddings',
      { ...full, modality: 2, columns: ['title', 'id'] }, a), S.INVALID_ARGUMENT,
    'Inference error: image embeddings take exactly one content column, got 2', 'image columns');

    assert.strictEqual(await firstHit(c, a, model, made.table_name, title7), '7');
    console.log(`TABLE=${made.table_name}`);
  },

  // args = data directory, model path, the table, row 7's new title. The
  // source lost row 3 and row 7 changed since generation.
  async refresh(port) {
    const [, model, table, title7] = args;
    const c = s.clients(port);
    const a = await tenantA(c);
    await s.refused(s.call(c.embedding, 'RefreshEmbeddings', { table: '' }, a), S.INVALID_ARGUMENT,
      'table is required', 'no table');
    await s.refused(s.call(c.embedding, 'RefreshEmbeddings', { table, deletes: 7 }, a),
      S.INVALID_ARGUMENT, 'unknown delete policy', 'unknown policy');
    // deletes 0 is tombstone: the gone row is masked.
    const r = (await s.call(c.embedding, 'RefreshEmbeddings', { table, deletes: 0 }, a)).reply;
    assert.deepStrictEqual([r.table, r.scheduled, r.added, r.changed, r.removed, r.unchanged,
      r.unrealized, r.live_rows, r.masked_rows, r.outcome],
    [table, '1', '0', '1', '1', '18', '1', '19', '2', 'MAINTENANCE_OUTCOME_PUBLISHED']);
    assert.strictEqual(await firstHit(c, a, model, table, title7), '7');
    const again = (await s.call(c.embedding, 'RefreshEmbeddings', { table }, a)).reply;
    assert.deepStrictEqual([again.version, again.scheduled, again.unchanged, again.outcome],
      [r.version, '0', '19', 'MAINTENANCE_OUTCOME_UP_TO_DATE']);
    // Compacted into one clean version, then the older ones expired.
    const compacted = (await s.call(c.embedding, 'CompactEmbeddings', { table }, a)).reply;
    assert.deepStrictEqual([compacted.live_rows, compacted.masked_rows, compacted.outcome],
      ['19', '0', 'MAINTENANCE_OUTCOME_PUBLISHED']);
    const expired = (await s.call(c.embedding, 'ExpireVersions',
      { table, before: compacted.version }, a)).reply;
    assert.deepStrictEqual(expired.expired_versions, [r.version]);
    assert.strictEqual(await firstHit(c, a, model, table, title7), '7');
  },

  // args = data directory, model path. A deadline that passes while a big
  // source is embedded: the call fails and so does its inline job.
  async deadline(port) {
    const [data, model] = args;
    const c = s.clients(port);
    const a = await tenantA(c);
    await addDocs(c, a, data, 'big');
    // Long enough that a loaded machine still starts the run before it
    // passes; the source is far too big to finish by then.
    const deadline = new Date(Date.now() + 4000);
    const err = await new Promise((resolve) => c.embedding.GenerateEmbeddings(
      { source_id: 'big', model_id: model, key_column: 'id', columns: ['title'], modality: 1 },
      a, { deadline }, (e) => resolve(e)));
    assert.ok(err, 'the generation ended within its deadline; make the source bigger');
    assert.strictEqual(err.code, S.DEADLINE_EXCEEDED, `${err.code} ${err.details}`);
    const end = Date.now() + 120000;
    let job;
    for (;;) {
      const jobs = (await s.call(c.job, 'ListJobs', {}, a)).reply.jobs;
      job = jobs.find((j) => j.kind === 'embedding');
      if (job && job.status !== 'running' && job.status !== 'queued') break;
      assert.ok(Date.now() < end, `the job is still ${job && job.status}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.strictEqual(job.status, 'failed', JSON.stringify(job));
  },
};

(async () => {
  const port = Number(process.argv[2]);
  const name = process.argv[3];
  if (!cases[name]) throw new Error(`unknown case ${name}`);
  await cases[name](port);
})().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
