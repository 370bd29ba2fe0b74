// A declared remote model through a running tavro-server with
// @grpc/grpc-js: EncodeQuery on "remote:emb" answered by the test's
// loopback endpoint (cut by dimensions; its transient answers retried),
// and the refusals, each with its TavroErrorDetail and none holding a
// configured header value.
// Usage: node remote_models_client.js <port> <case> <secret>...
'use strict';
const path = require('path');
const s = require('./services_client');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { assert } = p;
const S = p.grpc.status;
const secrets = process.argv.slice(4);

function encode(c, md, model, text, extra) {
  return s.call(c.embedding, 'EncodeQuery',
    { model_id: model, modality: 'MODALITY_TEXT', text, ...(extra || {}) }, md);
}

function keepsSecrets(err, label) {
  const texts = [err.details, JSON.stringify(s.statusOf(err))];
  for (const secret of secrets)
    for (const t of texts) assert.ok(!t.includes(secret), `${label}: a header value in ${t}`);
}

const cases = {
  async remote(port) {
    const c = s.clients(port);
    const md = s.metadata({});
    const full = (await encode(c, md, 'remote:emb', 'plain')).reply.vector;
    assert.deepStrictEqual(full.map((v) => Math.round(v * 1000) / 1000), [0.5, 0.5, 0.5, 0.5]);
    const cut = (await encode(c, md, 'remote:emb', 'plain', { dimensions: 2 })).reply.vector;
    assert.strictEqual(cut.length, 2);
    cut.forEach((v) => assert.ok(Math.abs(v - Math.SQRT1_2) < 1e-5, `cut component ${v}`));
    // 503, then 429, then the vector.
    const flaky = (await encode(c, md, 'remote:emb', 'flaky')).reply.vector;
    assert.strictEqual(flaky.length, 4);

    const url = process.env.REMOTE_URL;
    const refusals = [
      ['down', () => encode(c, md, 'remote:emb', 'down'), S.INTERNAL,
        `Inference error: encode_query forward: Backend error: remote:emb at ${url}: 503 Service ` +
        'Unavailable after 3 attempt(s)'],
      ['nope', () => encode(c, md, 'remote:nope', 'x'), S.INVALID_ARGUMENT,
        "Model error: remote:nope: no remote model 'nope' is declared: add [models.remote.nope] to " +
        "this deployment's configuration"],
      ['image', () => s.call(c.embedding, 'EncodeQuery',
        { model_id: 'remote:emb', modality: 'MODALITY_IMAGE', data: Buffer.from('png') }, md),
      S.INVALID_ARGUMENT,
      'Model error: remote:emb: the OpenaiEmbeddings protocol carries text embedding only; it ' +
        'cannot run image_embedding'],
    ];
    for (const [label, call, code, text] of refusals) {
      const err = await s.refused(call(), code, text, label);
      assert.ok(s.tavroDetail(err, label), `${label}: no TavroErrorDetail`);
      keepsSecrets(err, label);
    }
  },
};

p.main(cases);
