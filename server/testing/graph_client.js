// The graph methods of PipelineService through a running tavro-server with
// @grpc/grpc-js: a neighbour graph of tenant A's embedding table, a
// propagation over it and over a registered edge source, structure
// embeddings, each a searchable table with its cache outcome, and the
// requests' refusals in the order they are checked.
// Usage: node graph_client.js <port> <case> [args...]
'use strict';
const path = require('path');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const s = require('./services_client');
const { grpc, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

const computed = { computed: {}, outcome: 'computed' };

const cases = {
  // Tenant A's embedding table "emb" of source docs (rows k0..k39) and
  // its registered source "edges" (src, dst, weight over those rows) were
  // written before the server started; args = the id of a queued
  // propagation over the edges that the server's worker runs meanwhile.
  async pipelines(port) {
    const [queued] = args;
    const c = s.clients(port);
    const a = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_A) });
    const b = s.metadata({ 'tavro-session-id': await s.openSession(c, s.TENANT_B) });

    // BuildNeighborGraph: refusals, then the graph, then its reuse.
    for (const [label, request, text] of [
      ['no source', { k: 3 }, 'source_id is required'],
      ['cache 7', { source_id: 'docs', k: 3, cache: 7 }, 'unknown cache policy'],
      ['k 0', { source_id: 'docs', embedding_table: 'emb', k: 0 },
        'Configuration error: build_neighbor_graph requires k >= 1'],
    ]) await s.refused(s.call(c.pipeline, 'BuildNeighborGraph', request, a), S.INVALID_ARGUMENT, text, label);
    const graphRequest = { source_id: 'docs', embedding_table: 'emb', k: 3, cache: 'CACHE_POLICY_USE' };
    await s.refused(s.call(c.pipeline, 'BuildNeighborGraph', graphRequest, b), S.NOT_FOUND, undefined,
      'B reads A\'s embeddings');
    const graph = (await s.call(c.pipeline, 'BuildNeighborGraph', graphRequest, a)).reply;
    assert.deepStrictEqual([graph.kind, graph.status, graph.row_count, graph.derived_from, graph.cache_outcome],
      ['RESULT_TABLE_KIND_NEIGHBOR_GRAPH', 'ready', '120', 'emb', computed]);
    const again = (await s.call(c.pipeline, 'BuildNeighborGraph', graphRequest, a)).reply;
    assert.deepStrictEqual([again.table_name, again.cache_outcome],
      [graph.table_name, { reused_table: graph.table_name, outcome: 'reused_table' }]);

    // PropagateEmbeddings: refusals in the order they are read.
    const base = { source_id: 'docs', embedding_table: 'emb', edge_graph_table: graph.table_name };
    for (const [label, request, text] of [
      ['no graph', { source_id: 'docs' }, 'a graph is required: edge_graph_table or edge_source'],
      ['output 7 with weights', { ...base, output: 7, hop_weights: [1, 2] }, 'unknown propagation output'],
      ['weights under final', { ...base, output: 'PROPAGATION_OUTPUT_FINAL', hop_weights: [1, 2] },
        'hop_weights is only read under PROPAGATION_OUTPUT_WEIGHTED_SUM'],
      ['direction 9', { ...base, direction: 9 }, 'unknown edge direction'],
      ['alpha 2', { ...base, alpha: 2 },
        'Configuration error: a propagation\'s teleport probability must lie in [0, 1], got 2'],
      ['weights count', { ...base, output: 'PROPAGATION_OUTPUT_WEIGHTED_SUM', hop_weights: [1] },
        'Configuration error: a weighted-sum readout over 2 hops reads blocks 0..=2 and needs 3 weights, got 1'],
    ]) await s.refused(s.call(c.pipeline, 'PropagateEmbeddings', request, a), S.INVALID_ARGUMENT, text, label);

    const propagated = (await s.call(c.pipeline, 'PropagateEmbeddings',
      { ...base, hops: 2, weighting: 'EDGE_WEIGHTING_EDGE_SIMILARITY', cache: 'CACHE_POLICY_USE' }, a)).reply;
    assert.deepStrictEqual([propagated.kind, propagated.status, propagated.row_count, propagated.dimensions,
      propagated.derived_from, propagated.cache_outcome],
    ['RESULT_TABLE_KIND_MODEL', 'ready', '40', 4, 'emb', computed]);
    const reused = (await s.call(c.pipeline, 'PropagateEmbeddings',
      { ...base, hops: 2, weighting: 'EDGE_WEIGHTING_EDGE_SIMILARITY', cache: 'CACHE_POLICY_USE' }, a)).reply;
    assert.deepStrictEqual(reused.cache_outcome, { reused_table: propagated.table_name, outcome: 'reused_table' });

    const registered = { edge_source: 'edges', src_column: 'src', dst_column: 'dst', weight_column: 'weight' };
    const overSource = (await s.call(c.pipeline, 'PropagateEmbeddings',
      { source_id: 'docs', embedding_table: 'emb', edge_source: registered,
        output: 'PROPAGATION_OUTPUT_JUMPING_KNOWLEDGE' }, a)).reply;
    assert.deepStrictEqual([overSource.status, overSource.row_count, overSource.dimensions, overSource.cache_outcome],
      ['ready', '40', 12, computed]);
    await s.refused(s.call(c.pipeline, 'PropagateEmbeddings',
      { source_id: 'docs', embedding_table: 'emb', edge_source: { ...registered, weight_column: 'w' } }, a),
    S.INVALID_ARGUMENT, 'Schema error: table "edges" column "w": expected a column of the source, got missing',
    'a missing weight column');

    // GenerateStructureEmbeddings over the registered edges.
    await s.refused(s.call(c.pipeline, 'GenerateStructureEmbeddings',
      { source_id: 'edges', edge_source: registered, dimensions: 0 }, a), S.INVALID_ARGUMENT,
    'Configuration error: a structural seed needs at least one dimension', 'dimensions 0');
    const structure = (await s.call(c.pipeline, 'GenerateStructureEmbeddings',
      { source_id: 'edges', edge_source: registered, dimensions: 16, cache: 'CACHE_POLICY_USE' }, a)).reply;
    assert.deepStrictEqual([structure.status, structure.row_count, structure.dimensions, structure.cache_outcome],
      ['ready', '40', 16, computed]);

    // Every result is a searchable embedding table.
    for (const [table, width] of [[propagated.table_name, 4], [overSource.table_name, 12],
      [structure.table_name, 16]]) {
      const hits = s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'docs', embedding_table: table,
        query_vector: { values: Array.from({ length: width }, (_, i) => (i % 3) - 1) }, k: 5 }, a)).reply.batch);
      assert.strictEqual(hits.length, 5, `${table}: ${hits.length} hits`);
    }

    // The queued propagation ends completed with a table of its own.
    let job;
    for (const deadline = Date.now() + 60000; Date.now() < deadline;
      await new Promise((r) => { setTimeout(r, 100); })) {
      job = (await s.call(c.job, 'JobStatus', { job_id: queued }, a)).reply;
      if (job.status === 'completed' || job.status === 'failed') break;
    }
    assert.deepStrictEqual([job.kind, job.status, job.error], ['propagate', 'completed', '']);
    const described = (await s.call(c.catalog, 'DescribeTable', { table: job.table.table }, a)).reply;
    const recorded = JSON.parse(described.materialization).descriptor;
    assert.deepStrictEqual([recorded.producer, recorded.kernel_id, recorded.hops, recorded.weighting],
      ['graph_propagation', 'graph_propagate', 2, 'edge_similarity']);
    const hits = s.batchRows((await s.call(c.embedding, 'Search', { source_id: 'docs',
      embedding_table: job.table.table, query_vector: { values: [1, 0, 0, 0] }, k: 3 }, a)).reply.batch);
    assert.strictEqual(hits.length, 3);
  },
};

p.main(cases);
