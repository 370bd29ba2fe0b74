// PipelineService.AssembleContext through a running tavro-server with
// @grpc/grpc-js: the request's refusals in the order they are checked, and
// nearest-row, edge and hybrid contexts of tenant A's rows with their
// aggregate and their rows, decoded with apache-arrow.
// Usage: node context_client.js <port> <case>
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;

// Row k<i> of "emb" as the test wrote it.
function vectorOf(i) {
  return [Math.cos(i), Math.sin(i), i / 10, 1].map(Math.fround);
}

function cosineDistance(a, b) {
  let dot = 0, na = 0, nb = 0;
  for (let i = 0; i < a.length; ++i) { dot += a[i] * b[i]; na += a[i] * a[i]; nb += b[i] * b[i]; }
  return 1 - dot / Math.sqrt(na * nb);
}

const cases = {
  // Tenant A's source docs (id, label, score: k<i>, L<i>, i / 10 for i in
  // 0..19, k5 twice), its embedding table "emb" of rows k0..k19 and the
  // edge source "edges" (k0 -> k1, k0 -> k7, k7 -> k2) were written before
  // the server started.
  async assemble(port) {
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });
    const edges = { edge_source: 'edges', src_column: 'src', dst_column: 'dst', hops: 1 };

    for (const [label, request, text] of [
      ['no source', { k: 3 }, 'source_id is required'],
      ['aggregator 4 before its edges', { source_id: 'docs', aggregator: 4, edges: { hops: 1 } },
        'unknown set aggregator'],
      ['edges without a source', { source_id: 'docs', edges: { src_column: 'src' } },
        'edge gather carries no edge_source'],
      ['direction 9', { source_id: 'docs', edges: { ...edges, direction: 9 } }, 'unknown edge direction'],
    ]) await s.refused(s.call(c.pipeline, 'AssembleContext', request, a), S.INVALID_ARGUMENT, text, label);

    // Nearest rows: the target dropped, three left, as a cosine scan ranks them.
    const query = vectorOf(3);
    const ranked = Array.from({ length: 20 }, (_, i) => i)
      .sort((x, y) => cosineDistance(vectorOf(x), query) - cosineDistance(vectorOf(y), query))
      .map((i) => `k${i}`);
    const ann = (await s.call(c.pipeline, 'AssembleContext', {
      source_id: 'docs', query, k: 3, exclude_key: 'k3', value_columns: ['label', 'score'],
      aggregator: 'SET_AGGREGATOR_SUM' }, a)).reply;
    assert.deepStrictEqual([ann.candidate_source, ann.pooled_count, ann.context_keys],
      ['ann', '3', ranked.filter((k) => k !== 'k3').slice(0, 3)]);
    const sum = [0, 0, 0, 0];
    for (const k of ann.context_keys) vectorOf(Number(k.slice(1))).forEach((x, i) => { sum[i] += x; });
    ann.aggregate.values.forEach((x, i) => assert.ok(Math.abs(x - sum[i]) < 1e-5, `sum[${i}] ${x} vs ${sum[i]}`));
    const rows = s.batchRows(ann.rows);
    assert.deepStrictEqual(rows.map((r) => [r.label, r.score]),
      ann.context_keys.map((k) => [`L${k.slice(1)}`, Number(k.slice(1)) / 10]));
    assert.deepStrictEqual(Object.keys(rows[0]), ['label', 'score']);

    // Declared edges from k0: its neighbours in file order, and k5's two rows.
    const walked = (await s.call(c.pipeline, 'AssembleContext',
      { source_id: 'docs', exclude_key: 'k0', edges }, a)).reply;
    assert.deepStrictEqual([walked.candidate_source, walked.context_keys, walked.rows],
      ['edges', ['k1', 'k7'], null]);
    const mean = vectorOf(1).map((x, i) => (x + vectorOf(7)[i]) / 2);
    walked.aggregate.values.forEach((x, i) => assert.ok(Math.abs(x - mean[i]) < 1e-6, `mean[${i}]`));
    const hybrid = (await s.call(c.pipeline, 'AssembleContext', {
      source_id: 'docs', query: vectorOf(5), k: 1, exclude_key: 'k0', exclude_self: false,
      hybrid: true, edges, value_columns: ['label'] }, a)).reply;
    assert.deepStrictEqual([hybrid.candidate_source, hybrid.context_keys],
      ['hybrid', ['k5', 'k1', 'k7']]);
    assert.deepStrictEqual(s.batchRows(hybrid.rows).map((r) => r.label), ['L5', 'M5', 'L1', 'L7']);

    // Nothing pooled: no aggregate, no rows.
    const none = (await s.call(c.pipeline, 'AssembleContext',
      { source_id: 'docs', query, k: 0, value_columns: ['label'] }, a)).reply;
    assert.deepStrictEqual([none.context_keys, none.aggregate, none.rows, none.pooled_count],
      [[], null, null, '0']);

    await s.refused(s.call(c.pipeline, 'AssembleContext', { source_id: 'docs', query, k: 3 }, b),
      S.NOT_FOUND, undefined, 'B reads A\'s embeddings');
    await s.refused(s.call(c.pipeline, 'AssembleContext',
      { source_id: 'docs', query, k: 3, exclude_key: 'k3', split: "id IN (SELECT id FROM other)" }, a),
    S.INVALID_ARGUMENT, undefined, 'a subquery split');
  },
};

p.main(cases);
