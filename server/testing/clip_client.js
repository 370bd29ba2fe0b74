// OpenCLIP image search through a running tavro-server with @grpc/grpc-js:
// EncodeQuery IMAGE against the in-process vectors, the image vectors
// imported and searched by EncodeQuery TEXT in the reference order, an
// image query finding its own image first, and the refused oversized PNG.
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
    const tall = fs.readFileSync(path.join(data, 'tall.png'));
    const err = await s.call(c.embedding, 'EncodeQuery', { model_id: model, modality: 'MODALITY_IMAGE',
      data: tall }, md).then(() => assert.fail('the 1 x 100000 PNG was embedded'), (e) => e);
    assert.strictEqual(err.code, p.grpc.status.INVALID_ARGUMENT, err.details);
    assert.ok(err.details.includes('image of 1x100000 pixels refused: each side must be between 1 and 8192 pixels'),
      err.details);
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
};

p.main(cases);
