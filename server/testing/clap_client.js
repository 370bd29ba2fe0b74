// CLAP audio search through a running tavro-server with @grpc/grpc-js:
// EncodeQuery AUDIO against the in-process vectors; audio tables generated
// from a source of paths and of bytes, a clip's query finding that clip
// first; the rows that cannot be embedded; annotate over the clips.
// Usage: node clap_client.js <port> <case> <data dir> <model id>
'use strict';
const fs = require('fs');
const path = require('path');
const s = require('./services_client');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { assert } = p;
const [data, model] = process.argv.slice(4);

function close(got, want, tol, what) {
  assert.strictEqual(got.length, want.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < tol, `${what} component ${i}: ${v} vs ${want[i]}`));
}

const cases = {
  // Prints the tables generated from the path and the bytes column.
  async audio(port) {
    const c = s.clients(port);
    const sid = await s.openSession(c, s.TENANT_A);
    const a = s.metadata({ 'tavro-session-id': sid });
    const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));
    const clip = (i) => fs.readFileSync(path.join(data, 'clips', expected.clips[i].file));
    const encode = async (bytes) => (await s.call(c.embedding, 'EncodeQuery', { model_id: model,
      modality: 'MODALITY_AUDIO', data: bytes }, a)).reply.vector;
    for (const [i, e] of expected.clips.entries()) close(await encode(clip(i)), e.vector, 1e-5, e.file);
    const bad = await s.call(c.embedding, 'EncodeQuery', { model_id: model, modality: 'MODALITY_AUDIO',
      data: fs.readFileSync(path.join(data, 'broken.wav')) }, a).then(() => assert.fail('noise was embedded'), (e) => e);
    assert.strictEqual(bad.code, p.grpc.status.INVALID_ARGUMENT, bad.details);
    assert.ok(bad.details.includes('Failed to probe audio container'), bad.details);

    const addSource = (id) => s.call(c.catalog, 'AddSource', { source_id: id, source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, id), format: 'FILE_FORMAT_PARQUET' } }, a);
    const generate = (id, column) => s.call(c.embedding, 'GenerateEmbeddings', { source_id: id,
      model_id: model, key_column: 'id', columns: [column], modality: 'MODALITY_AUDIO', cache: 2 }, a);
    await addSource('clips_src');
    const n = expected.clips.length;
    const q = await encode(clip(4));
    for (const [label, column] of [['PATHS', 'path'], ['BYTES', 'bytes']]) {
      const made = (await generate('clips_src', column)).reply;
      assert.deepStrictEqual([made.status, made.row_count, made.dimensions], ['ready', String(n), 32], label);
      const hits = s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'clips_src',
        embedding_table: made.table_name, query_vector: { values: q }, k: n }, a)).reply.batch);
      const key = (h) => String(h._row_id !== undefined ? h._row_id : h.id);
      assert.strictEqual(key(hits[0]), '4', `${label}: ${hits.map(key)}`);
      assert.ok(Math.abs(hits[0].similarity - 1) < 1e-6, `${label}: ${hits[0].similarity}`);
      console.log(`${label}=${made.table_name}`);
    }
    const broken = path.join(data, 'broken.wav');
    const long = path.join(data, 'long.wav');
    for (const [id, texts] of [
      ['with_null', ['Null or missing audio input']],
      ['with_broken', ['Failed to decode audio at row 1', 'Failed to probe audio container', `(path '${broken}')`]],
      ['with_long', ['Audio clip is longer than 300 seconds', `(path '${long}')`]],
    ]) {
      await addSource(id);
      const err = await generate(id, 'path').then(() => assert.fail(`${id} was generated`), (e) => e);
      assert.strictEqual(err.code, p.grpc.status.INVALID_ARGUMENT, `${id}: ${err.details}`);
      for (const text of [`Model error: ${model}: row \`1\` cannot be embedded: `, ...texts])
        assert.ok(err.details.includes(text), `${id}: ${err.details}`);
    }

    // annotate: one row per input, in order, the unembeddable ones as errors.
    const f = p.connect(port, { 'tavro-session-id': sid });
    const file = (i) => `'${path.join(data, 'clips', expected.clips[i].file)}'`;
    const cells = [file(0), 'NULL', `'${broken}'`, `'${long}'`, file(5)];
    await p.doPut(f, [{ flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', {
      query: `CREATE TABLE clip_paths AS SELECT * FROM (VALUES ${cells.map((v, i) => `(${i}, ${v}::VARCHAR)`).join(', ')}) t(id, path)` })) }]);
    const rows = p.rows((await p.query(f, p.command('CommandStatementQuery', {
      query: "SELECT * FROM annotate('local:clap', 'audio_embedding', 'tavro.clip_paths', 'id', 'path') ORDER BY _ordinal" }))).table);
    assert.strictEqual(rows.length, cells.length, String(rows.length));
    const want = [
      ['ok', null, 0],
      ['error', 'Null or missing audio input'],
      ['error', `(path '${broken}')`],
      ['error', 'Audio clip is longer than 300 seconds'],
      ['ok', null, 5],
    ];
    rows.forEach((r, i) => {
      const [status, text, k] = want[i];
      assert.strictEqual(r._row_id, String(i), `row ${i}: ${r._row_id}`);
      assert.strictEqual(r._status, status, `row ${i}: ${r._error}`);
      if (text) assert.ok(String(r._error).includes(text), `row ${i}: ${r._error}`);
      if (k !== undefined) close(Array.from(r.vector), expected.clips[k].vector, 1e-5, `annotate row ${i}`);
    });
  },
};

p.main(cases);
