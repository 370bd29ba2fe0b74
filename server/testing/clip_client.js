// OpenCLIP image search through a running tavro-server with @grpc/grpc-js:
// EncodeQuery IMAGE against the in-process vectors, the image vectors
// imported and searched by EncodeQuery TEXT in the reference order, an
// image query finding its own image first, and the refused oversized PNG;
// image tables generated from a source of paths and of bytes, searched by
// text, the rows that cannot be embedded, and annotate over the images.
// Usage: node clip_client.js <port> <case> <data dir> <model id>
'use strict';
const fs = require('fs');
const path = require('path');
const s = require('./services_client');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { assert } = p;
const [data, model] = process.argv.slice(4);

async function encode(c, md, request) {
  return (await s.call(c.embedding, 'EncodeQuery', { model_id: model, ...request }, md)).reply.vector;
}

function close(got, want, tol, what) {
  assert.strictEqual(got.length, want.length, what);
  got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < tol, `${what} component ${i}: ${v} vs ${want[i]}`));
}

const cases = {
  async encode_images(port) {
    const c = s.clients(port);
    const md = s.metadata({});
    const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));
    const lines = ['_row_id\tvector'];
    const docs = ['id,file'];
    for (const [i, image] of expected.images.entries()) {
      const bytes = fs.readFileSync(path.join(data, 'images', image.file));
      const v = await encode(c, md, { modality: 'MODALITY_IMAGE', data: bytes });
      close(v, image.vector, 1e-5, image.file);
      lines.push(`img${i}\t[${v.join(', ')}]`);
      docs.push(`img${i},${image.file}`);
    }
    fs.writeFileSync(path.join(data, 'vectors.csv'), `${lines.join('\n')}\n`);
    fs.mkdirSync(path.join(data, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(data, 'docs', 'docs.csv'), `${docs.join('\n')}\n`);
    for (const [file, size] of [['tall.png', '1x100000'], ['huge.png', '100000x100000']]) {
      const err = await s.call(c.embedding, 'EncodeQuery', { model_id: model, modality: 'MODALITY_IMAGE',
        data: fs.readFileSync(path.join(data, file)) }, md).then(() => assert.fail(`${file} was embedded`), (e) => e);
      assert.strictEqual(err.code, p.grpc.status.INVALID_ARGUMENT, err.details);
      assert.ok(err.details.includes(`image of ${size} pixels refused: each side must be between 1 and 8192 pixels`),
        `${file}: ${err.details}`);
    }
  },

  async search(port) {
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));
    await s.call(c.catalog, 'AddSource', { source_id: 'images', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'docs'), format: 'FILE_FORMAT_CSV' } }, a);
    const n = expected.images.length;
    const imported = (await s.call(c.embedding, 'ImportEmbeddings', { source_id: 'images', model_id: model,
      key_column: 'id', vectors_url: path.join(data, 'vectors', 'vectors.parquet'), dimensions: 32 }, a)).reply;
    assert.strictEqual(imported.row_count, String(n));
    const search = async (q) => s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'images',
      embedding_table: imported.table_name, query_vector: { values: q }, k: n }, a)).reply.batch);
    for (const t of expected.texts) {
      const q = await encode(c, a, { modality: 'MODALITY_TEXT', text: t.text });
      close(q, t.vector, 1e-5, t.text);
      const hits = await search(q);
      assert.deepStrictEqual(hits.map((h) => String(h.id)), t.order.map((i) => `img${i}`),
        `${t.text}: ${JSON.stringify(hits)}`);
    }
    const bytes = fs.readFileSync(path.join(data, 'images', expected.images[3].file));
    const hits = await search(await encode(c, a, { modality: 'MODALITY_IMAGE', data: bytes }));
    assert.strictEqual(String(hits[0].id), 'img3', JSON.stringify(hits));
    assert.ok(Math.abs(hits[0].similarity - 1) < 1e-6, JSON.stringify(hits[0]));
  },

  // Prints the tables generated from the path and the bytes column.
  async generate_images(port) {
    const c = s.clients(port);
    const sid = await s.openSession(c, s.TENANT_A);
    const a = s.metadata({ 'tavro-session-id': sid });
    const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));
    const addSource = (id) => s.call(c.catalog, 'AddSource', { source_id: id, source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, id), format: 'FILE_FORMAT_PARQUET' } }, a);
    const generate = (id, column) => s.call(c.embedding, 'GenerateEmbeddings', { source_id: id,
      model_id: model, key_column: 'id', columns: [column], modality: 'MODALITY_IMAGE', cache: 2 }, a);
    await addSource('shots');
    const n = expected.images.length;
    for (const [label, column] of [['PATHS', 'path'], ['BYTES', 'bytes']]) {
      const made = (await generate('shots', column)).reply;
      assert.deepStrictEqual([made.status, made.row_count, made.dimensions], ['ready', String(n), 32], label);
      for (const t of expected.texts) {
        const q = await encode(c, a, { modality: 'MODALITY_TEXT', text: t.text });
        const hits = s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'shots',
          embedding_table: made.table_name, query_vector: { values: q }, k: n }, a)).reply.batch);
        assert.deepStrictEqual(hits.map((h) => String(h._row_id !== undefined ? h._row_id : h.id)),
          t.order.map(String), `${label} ${t.text}: ${JSON.stringify(hits, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`);
      }
      console.log(`${label}=${made.table_name}`);
    }
    for (const [id, texts] of [
      ['with_null', ['Null or missing image input']],
      ['with_broken', ['Failed to decode image at row 1', `(path '${path.join(data, 'broken.png')}')`]],
      ['with_tall', ['image of 1x100000 pixels refused: each side must be between 1 and 8192 pixels']],
      ['with_huge', ['image of 100000x100000 pixels refused: each side must be between 1 and 8192 pixels']],
      ['with_outside', ["Failed to read image file '/etc/hostname': the path is not below a [sources] roots entry"]],
    ]) {
      await addSource(id);
      const err = await generate(id, 'path').then(() => assert.fail(`${id} was generated`), (e) => e);
      assert.strictEqual(err.code, p.grpc.status.INVALID_ARGUMENT, `${id}: ${err.details}`);
      const lead = id === 'with_outside' ? `Model error: ${model}: ` : `Model error: ${model}: row \`1\` cannot be embedded: `;
      for (const text of [lead, ...texts])
        assert.ok(err.details.includes(text), `${id}: ${err.details}`);
    }

    // annotate: one row per input, in order, the unembeddable ones as errors.
    const f = p.connect(port, { 'tavro-session-id': sid });
    const image = (i) => `'${path.join(data, 'images', expected.images[i].file)}'`;
    const cells = [image(0), 'NULL', `'${path.join(data, 'broken.png')}'`, `'${path.join(data, 'tall.png')}'`, image(3)];
    await p.doPut(f, [{ flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', {
      query: `CREATE TABLE shot_paths AS SELECT * FROM (VALUES ${cells.map((v, i) => `(${i}, ${v}::VARCHAR)`).join(', ')}) t(id, path)` })) }]);
    const rows = p.rows((await p.query(f, p.command('CommandStatementQuery', {
      query: "SELECT * FROM annotate('local:clip', 'image_embedding', 'tavro.shot_paths', 'id', 'path') ORDER BY _ordinal" }))).table);
    assert.strictEqual(rows.length, cells.length, String(rows.length));
    const want = [
      ['ok', null, 0],
      ['error', 'Null or missing image input'],
      ['error', `(path '${path.join(data, 'broken.png')}')`],
      ['error', 'image of 1x100000 pixels refused'],
      ['ok', null, 3],
    ];
    rows.forEach((r, i) => {
      const [status, text, img] = want[i];
      assert.strictEqual(r._row_id, String(i), `row ${i}: ${r._row_id}`);
      assert.strictEqual(r._status, status, `row ${i}: ${r._error}`);
      if (text) assert.ok(String(r._error).includes(text), `row ${i}: ${r._error}`);
      if (img !== undefined) close(Array.from(r.vector), expected.images[img].vector, 1e-5, `annotate row ${i}`);
    });
  },
};

p.main(cases);
