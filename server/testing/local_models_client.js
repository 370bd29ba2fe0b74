// Query encoding through a running tavro-server with @grpc/grpc-js: the
// EncodeQuery vector against the in-process reference, the served width,
// the handler's refusals, and vectors of EncodeQuery imported and searched.
// Usage: node local_models_client.js <port> <case> <data dir> <model id>
'use strict';
const fs = require('fs');
const path = require('path');
const s = require('./services_client');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { assert } = p;
const S = p.grpc.status;
const [data, model] = process.argv.slice(4);

const TEXTS = Array.from({ length: 50 }, (_, i) => `row ${i} the ${['cat', 'dog', 'sea', 'sun'][i % 4]} ${'tea '.repeat(i % 7)}${i * 37}`);

async function encode(c, md, text, extra) {
  const reply = (await s.call(c.embedding, 'EncodeQuery',
    { model_id: model, modality: 'MODALITY_TEXT', text, ...(extra || {}) }, md)).reply;
  return reply.vector;
}

const cases = {
  async encode(port) {
    const c = s.clients(port);
    const md = s.metadata({});
    const expected = JSON.parse(fs.readFileSync(path.join(data, 'expected.json'), 'utf8'));
    const full = await encode(c, md, expected.text);
    assert.strictEqual(full.length, expected.vector.length);
    full.forEach((v, i) => assert.ok(Math.abs(v - expected.vector[i]) < 1e-5, `component ${i}: ${v}`));
    const cut = await encode(c, md, expected.text, { dimensions: 16 });
    assert.strictEqual(cut.length, 16);
    const norm = Math.sqrt(cut.reduce((a, v) => a + v * v, 0));
    assert.ok(Math.abs(norm - 1) < 1e-5, `norm ${norm}`);
    const prefix = Math.sqrt(expected.vector.slice(0, 16).reduce((a, v) => a + v * v, 0));
    cut.forEach((v, i) => assert.ok(Math.abs(v - expected.vector[i] / prefix) < 1e-5));

    const refusals = [
      [{ model_id: '', modality: 'MODALITY_UNSPECIFIED' }, 'model_id is required'],
      [{ model_id: model, modality: 'MODALITY_UNSPECIFIED', text: 'x' }, 'modality must be specified'],
      [{ model_id: model, modality: 4, text: 'x' }, 'modality must be specified'],
      [{ model_id: model, modality: 'MODALITY_TEXT' }, 'input (text or data) is required'],
      [{ model_id: model, modality: 'MODALITY_TEXT', text: '' }, 'text is required'],
      [{ model_id: model, modality: 'MODALITY_TEXT', data: Buffer.from('x') },
        'TEXT modality requires text input, got data'],
      [{ model_id: model, modality: 'MODALITY_IMAGE', text: 'x' },
        'IMAGE/AUDIO modality requires data input, got text'],
      [{ model_id: model, modality: 'MODALITY_AUDIO', data: Buffer.alloc(0) }, 'data is required'],
    ];
    for (const [request, text] of refusals) {
      const err = await s.refused(s.call(c.embedding, 'EncodeQuery', request, md), S.INVALID_ARGUMENT,
        text, text);
      assert.strictEqual(s.statusOf(err), null, `${text}: a request refusal carries no detail`);
    }
    await s.refused(s.call(c.embedding, 'EncodeQuery',
      { model_id: model, modality: 'MODALITY_TEXT', text: 'x', dimensions: 0 }, md), S.INVALID_ARGUMENT,
    `Configuration error: cannot serve 0 dimensions of '${model}', whose embeddings are ${expected.vector.length} wide`,
    'dimensions 0');
    // An image query on a text model is the model's refusal, not the handler's,
    // and the caller's mistake: no vision tower to run.
    await s.refused(s.call(c.embedding, 'EncodeQuery',
      { model_id: model, modality: 'MODALITY_IMAGE', data: Buffer.from('png') }, md),
    S.INVALID_ARGUMENT, `Model error: ${model}: No vision model loaded for image embedding`,
    'image query on a text model');
  },

  // Every text's vector, as EncodeQuery gives it, into vectors.csv.
  async encode_many(port) {
    const c = s.clients(port);
    const lines = ['_row_id\tvector'];
    fs.mkdirSync(path.join(data, 'docs'), { recursive: true });
    const docs = ['id,body'];
    for (let i = 0; i < TEXTS.length; ++i) {
      const v = await encode(c, s.metadata({}), TEXTS[i]);
      lines.push(`k${i}\t[${v.join(', ')}]`);
      docs.push(`k${i},${TEXTS[i]}`);
    }
    fs.writeFileSync(path.join(data, 'vectors.csv'), `${lines.join('\n')}\n`);
    fs.writeFileSync(path.join(data, 'docs', 'docs.csv'), `${docs.join('\n')}\n`);
  },

  async import_search(port) {
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    await s.call(c.catalog, 'AddSource', { source_id: 'docs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'docs'), format: 'FILE_FORMAT_CSV' } }, a);
    const width = (await encode(c, a, TEXTS[7])).length;
    const imported = (await s.call(c.embedding, 'ImportEmbeddings', { source_id: 'docs', model_id: model,
      key_column: 'id', vectors_url: path.join(data, 'vectors', 'vectors.parquet'), dimensions: width }, a)).reply;
    assert.strictEqual(imported.row_count, '50');
    const q = await encode(c, a, TEXTS[7]);
    const hits = s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'docs',
      embedding_table: imported.table_name, query_vector: { values: q }, k: 5 }, a)).reply.batch);
    assert.ok(hits.length > 0, 'no hit');
    assert.strictEqual(String(hits[0].id), 'k7', JSON.stringify(hits));
  },
};

p.main(cases);
