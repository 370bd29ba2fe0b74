// Calls the tavro.v1 services of a running tavro-server with @grpc/grpc-js
// and our own .proto files, and Flight SQL with the session header: the
// session tenant, tenant isolation on every mounted method, typed error
// details read back as google.rpc.Status, authenticated binding, WaitJob,
// topics and their Publish and Subscribe.
// Usage: node services_client.js <port> <case> [args...]
'use strict';
const fs = require('fs');
const path = require('path');
const protoLoader = require('@grpc/proto-loader');
const protobuf = require('protobufjs');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { grpc, arrow, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

const protoDir = path.join(__dirname, '..', '..', 'wire', 'proto');
const definition = protoLoader.loadSync(
  ['tavro/v1/catalog.proto', 'tavro/v1/job.proto', 'tavro/v1/audit.proto',
   'tavro/v1/embedding.proto', 'tavro/v1/pipeline.proto', 'tavro/v1/eval.proto',
   'tavro/v1/trigger.proto', 'tavro/v1/inference.proto'],
  { keepCase: true, longs: String, enums: String, bytes: Buffer, defaults: true, oneofs: true,
    includeDirs: [protoDir] });
const v1 = grpc.loadPackageDefinition(definition).tavro.v1;
const errorRoot = new protobuf.Root();
errorRoot.loadSync(path.join(protoDir, 'tavro/v1/error/error_detail.proto'), { keepCase: true });
const TavroErrorDetail = errorRoot.lookupType('tavro.v1.error.TavroErrorDetail');
const TriggerErrorDetail = errorRoot.lookupType('tavro.v1.error.TriggerErrorDetail');

const TENANT_A = '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f';
const TENANT_B = '7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d';

function clients(port) {
  const address = `127.0.0.1:${port}`;
  const creds = grpc.credentials.createInsecure();
  return { catalog: new v1.catalog.CatalogService(address, creds),
           job: new v1.job.JobService(address, creds),
           audit: new v1.audit.AuditService(address, creds),
           embedding: new v1.embedding.EmbeddingService(address, creds),
           pipeline: new v1.pipeline.PipelineService(address, creds),
           eval: new v1.eval.EvalService(address, creds),
           inference: new v1.inference.InferenceService(address, creds),
           trigger: new v1.trigger.TriggerService(address, creds) };
}

function metadata(values) {
  const md = new grpc.Metadata();
  for (const [k, v] of Object.entries(values || {})) if (v !== undefined) md.set(k, v);
  return md;
}

// One unary call; resolves { reply, header } or rejects with the error.
function call(client, method, request, md) {
  return new Promise((resolve, reject) => {
    let header = null;
    const c = client[method](request || {}, md || new grpc.Metadata(), (err, reply) =>
      (err ? reject(err) : resolve({ reply, header })));
    c.on('metadata', (m) => { header = m; });
  });
}

async function refused(promise, code, text, label) {
  const err = await promise.then(() => null, (e) => e);
  assert.ok(err, `${label}: succeeded`);
  assert.strictEqual(err.code, code, `${label}: code ${err.code} (${err.details})`);
  if (text !== undefined) assert.strictEqual(err.details, text, `${label}: message`);
  return err;
}

// The error's google.rpc.Status from grpc-status-details-bin: its code,
// message and its TavroErrorDetail, if any.
function statusOf(err) {
  const bin = err.metadata && err.metadata.get('grpc-status-details-bin')[0];
  if (!bin) return null;
  const r = protobuf.Reader.create(bin);
  const out = { code: 0, message: '', details: [] };
  while (r.pos < r.len) {
    const tag = r.uint32();
    if (tag >>> 3 === 1) out.code = r.int32();
    else if (tag >>> 3 === 2) out.message = r.string();
    else if (tag >>> 3 === 3) out.details.push(p.unpackAny(Buffer.from(r.bytes())));
    else r.skipType(tag & 7);
  }
  return out;
}

function typedDetail(err, type, label) {
  const st = statusOf(err);
  assert.ok(st, `${label}: no google.rpc.Status`);
  assert.strictEqual(st.code, err.code, `${label}: status code`);
  assert.strictEqual(st.message, err.details, `${label}: status message`);
  const name = type.fullName.replace(/^\./, '');
  const any = st.details.find((d) => d.type_url === `type.googleapis.com/${name}`);
  assert.ok(any, `${label}: no ${name} in ${JSON.stringify(st.details.map((d) => d.type_url))}`);
  return type.toObject(type.decode(any.value), { oneofs: true });
}

function tavroDetail(err, label) { return typedDetail(err, TavroErrorDetail, label); }
function triggerDetail(err, label) { return typedDetail(err, TriggerErrorDetail, label); }

// Opens a session bound to the tenant ('' = none); its id.
async function openSession(c, tenant, token) {
  const { header } = await call(c.catalog, 'SetTenant', { tenant: { id: tenant } },
    metadata({ authorization: token ? `Bearer ${token}` : undefined }));
  const id = header && header.get('tavro-session-id')[0];
  assert.ok(id && /^[0-9a-f]{32}$/.test(id), `SetTenant answered no session id: ${id}`);
  return id;
}

function schemaBytes() {
  const schema = new arrow.Schema([
    new arrow.Field('k', new arrow.Int64(), false),
    new arrow.Field('v', new arrow.Utf8(), true)]);
  const table = new arrow.Table(schema);
  return Buffer.from(arrow.tableToIPC(table, 'stream'));
}

// The caller's view of every mounted catalog listing, as ids.
async function views(c, md) {
  const channels = (await call(c.catalog, 'ListChannels', {}, md)).reply.channels;
  const tables = (await call(c.catalog, 'ListMutableTables', {}, md)).reply.tables;
  const models = (await call(c.catalog, 'ListModels', {}, md)).reply.models;
  return { channels: channels.map((x) => x.channel_id).sort().join(','),
           tables: tables.map((x) => x.id).sort().join(','),
           models: models.map((x) => x.name).sort().join(',') };
}

// The rows of a reply's ArrowBatch; no bytes at all are no rows.
function batchRows(batch) {
  const bytes = Buffer.concat([batch.data_header, batch.data_body]);
  if (bytes.length === 0) return [];
  return p.rows(arrow.tableFromIPC(bytes));
}

// The topics' columns: k Int64 (not null), v Utf8.
function topicSchema(kNullable = false) {
  return new arrow.Schema([new arrow.Field('k', new arrow.Int64(), kNullable),
                           new arrow.Field('v', new arrow.Utf8(), true)]);
}

function recordBatch(ks, schema = topicSchema()) {
  const k = arrow.makeData({ type: new arrow.Int64(), length: ks.length, nullCount: 0,
                             data: BigInt64Array.from(ks.map(BigInt)) });
  const v = arrow.vectorFromArray(ks.map((x) => `v${x}`), new arrow.Utf8()).data[0];
  return new arrow.RecordBatch(schema, arrow.makeData({
    type: new arrow.Struct(schema.fields), length: ks.length, nullCount: 0, children: [k, v] }));
}

// One IPC stream of the batches (each a list of k values).
function ipc(batches, schema = topicSchema()) {
  const table = batches.length ? new arrow.Table(batches.map((ks) => recordBatch(ks, schema)))
    : new arrow.Table(schema);
  return Buffer.from(arrow.tableToIPC(table, 'stream'));
}

function publish(c, md, topic, batches, extra) {
  return call(c.trigger, 'Publish',
    { topic: { name: topic }, batch: { data_body: ipc(batches) }, ...(extra || {}) }, md);
}

// An event as offset:k,k,...
function eventText(m) {
  const t = arrow.tableFromIPC(m.batch.data_body);
  return `${m.offset}:${t.toArray().map((r) => String(r.k)).join(',')}`;
}

// A whole finite stream; resolves its events as text, or rejects.
function subscription(c, md, request) {
  return new Promise((resolve, reject) => {
    const out = [];
    const s = c.trigger.Subscribe(request, md);
    s.on('data', (m) => out.push(eventText(m)));
    s.on('error', reject);
    s.on('end', () => resolve(out));
  });
}

// A live subscription: `next()` resolves its next event as text.
function live(c, md, request) {
  const queue = [];
  const waiting = [];
  const s = c.trigger.Subscribe(request, md);
  const push = (x) => (waiting.length ? waiting.shift()(x) : queue.push(x));
  s.on('data', (m) => push(eventText(m)));
  s.on('error', (e) => push(e));
  return { stream: s,
           next: () => (queue.length ? Promise.resolve(queue.shift())
             : new Promise((resolve) => waiting.push(resolve))) };
}

const cases = {
  // The session tenant, server info, channels, mutable tables and models,
  // with sessions bound to A and B and a caller with no session.
  async catalog(port) {
    const c = clients(port);
    const info = (await call(c.catalog, 'GetServerInfo', {})).reply;
    assert.deepStrictEqual(info, {
      version: '0.54.0', federation_backends: ['mysql', 'postgres'],
      storage_schemes: ['azure', 'file', 'gs', 'memory', 'r2', 's3'],
      services: ['core', 'eval', 'event'], broker: 'in_memory' });

    const missing = 'request missing required `tavro-session-id` metadata header';
    await refused(call(c.catalog, 'GetTenant', {}), S.INVALID_ARGUMENT, missing, 'GetTenant');
    await refused(call(c.catalog, 'ClearTenant', {}), S.INVALID_ARGUMENT, missing, 'ClearTenant');
    // Refusals of SetTenant, none of which opens a session.
    for (const [label, request, md, code, text] of [
      ['no tenant', {}, {}, S.INVALID_ARGUMENT, 'tenant field is required'],
      ['nil', { tenant: { id: '00000000-0000-0000-0000-000000000000' } }, {}, S.INVALID_ARGUMENT,
        'invalid tenant id: Tenant error: tenant id must not be the nil UUID'],
      ['not a uuid', { tenant: { id: 'acme' } }, {}, S.INVALID_ARGUMENT, undefined],
      ['a session the server never issued', { tenant: { id: TENANT_A } },
        { 'tavro-session-id': 'f'.repeat(32) }, S.UNAUTHENTICATED,
        `session '${'f'.repeat(32)}' is not known to this server (expired, or the server `
        + 'restarted): call SetTenant again'],
    ]) await refused(call(c.catalog, 'SetTenant', request, metadata(md)), code, text, label);

    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A.toUpperCase()) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const none = new grpc.Metadata();
    assert.strictEqual((await call(c.catalog, 'GetTenant', {}, a)).reply.tenant.id, TENANT_A);
    assert.strictEqual((await call(c.catalog, 'GetTenant', {}, b)).reply.tenant.id, TENANT_B);

    // Channels: each tenant writes its own; a caller without a tenant the
    // shared ones, which every tenant sees.
    const cols = [{ name: 'score', data_type: 'CHANNEL_COLUMN_TYPE_FLOAT32' }];
    await call(c.catalog, 'RegisterChannel', { channel_id: 'ch_a', priority: 1, columns: cols }, a);
    await call(c.catalog, 'RegisterChannel', { channel_id: 'ch_b', priority: 1, columns: cols }, b);
    await call(c.catalog, 'RegisterChannel', { channel_id: 'ch_shared', columns: cols }, none);
    await call(c.catalog, 'AddChannelColumns',
      { channel_id: 'ch_a', columns: [{ name: 'hits', data_type: 'CHANNEL_COLUMN_TYPE_INT64' }] }, a);
    const dup = await refused(call(c.catalog, 'RegisterChannel', { channel_id: 'ch_a', columns: cols }, a),
      S.ALREADY_EXISTS, undefined, 'a second ch_a');
    assert.ok(tavroDetail(dup, 'a second ch_a').channel_catalog, 'the detail is the channel kind');
    // B cannot add columns to A's channel: it is not B's.
    await refused(call(c.catalog, 'AddChannelColumns',
      { channel_id: 'ch_a', columns: [{ name: 'x', data_type: 'CHANNEL_COLUMN_TYPE_UTF8' }] }, b),
      S.NOT_FOUND, undefined, 'B extends ch_a');
    for (const [label, request, text] of [
      ['empty id', { channel_id: '', columns: cols }, 'channel_id is required'],
      ['digit first', { channel_id: '1x', columns: cols }, undefined],
      ['empty column name', { channel_id: 'ok', columns: [{ name: '', data_type: 1 }] },
        'column name is required'],
      ['unset type', { channel_id: 'ok', columns: [{ name: 'n', data_type: 0 }] },
        'column data_type must be specified'],
    ]) {
      const err = await refused(call(c.catalog, 'RegisterChannel', request, a), S.INVALID_ARGUMENT,
        text, label);
      assert.strictEqual(statusOf(err), null, `${label}: a request refusal carries no detail`);
    }
    const withCols = (await call(c.catalog, 'ListChannels', {}, a)).reply.channels
      .find((x) => x.channel_id === 'ch_a');
    assert.deepStrictEqual(withCols.columns.map((x) => `${x.name}:${x.data_type}`),
      ['score:CHANNEL_COLUMN_TYPE_FLOAT32', 'hits:CHANNEL_COLUMN_TYPE_INT64']);

    // Mutable tables: the owner is the caller, whatever the body says.
    const def = (id) => ({ definition: { id, schema: schemaBytes(), primary_key: ['k'],
                                         user_metadata: '{ "a" : 1 }' } });
    assert.strictEqual((await call(c.catalog, 'CreateMutableTable', def('mt_a'), a)).reply
      .mutable_table_id, 'mt_a');
    await call(c.catalog, 'CreateMutableTable', def('mt_b'), b);
    const listed = (await call(c.catalog, 'ListMutableTables', {}, a)).reply.tables[0];
    assert.deepStrictEqual([listed.id, listed.primary_key, listed.user_metadata, listed.chunk_size],
      ['mt_a', ['k'], '{"a":1}', '8192']);
    for (const [label, request, text] of [
      ['no definition', {}, 'definition is required'],
      ['no id', def(''), 'mutable_table_id is required'],
      ['upper-case id', def('Bad'),
        'invalid mutable table id: only lowercase ASCII, digits, and `_` allowed; got: Bad'],
      ['no schema', { definition: { id: 'x', primary_key: ['k'] } }, 'schema is required'],
      ['no key', { definition: { id: 'x', schema: schemaBytes() } },
        'schema validation: primary key must not be empty'],
      ['metadata not JSON', { definition: { id: 'x', schema: schemaBytes(), primary_key: ['k'],
                                            user_metadata: '{' } }, undefined],
    ]) await refused(call(c.catalog, 'CreateMutableTable', request, a), S.INVALID_ARGUMENT, text, label);

    // Dropping: only the caller's own table; another's is not found.
    await refused(call(c.catalog, 'DropMutableTable', { mutable_table_id: 'mt_a' }, b), S.NOT_FOUND,
      undefined, 'B drops mt_a');
    await refused(call(c.catalog, 'DropMutableTable', { mutable_table_id: '' }, b),
      S.INVALID_ARGUMENT, 'mutable_table_id is required', 'drop without id');
    await call(c.catalog, 'CreateMutableTable', def('mt_gone'), a);
    await call(c.catalog, 'DropMutableTable', { mutable_table_id: 'mt_gone' }, a);

    // Every listing as each caller: own rows and shared ones, never the
    // other tenant's.
    // (bm25, inference and vector are the system's own shared channels.)
    assert.deepStrictEqual(await views(c, a),
      { channels: 'bm25,ch_a,ch_shared,inference,vector', tables: 'mt_a', models: '' });
    assert.deepStrictEqual(await views(c, b),
      { channels: 'bm25,ch_b,ch_shared,inference,vector', tables: 'mt_b', models: '' });
    assert.deepStrictEqual(await views(c, none),
      { channels: 'bm25,ch_shared,inference,vector', tables: '', models: '' });

    // Models: the refusals the handlers build, and a missing row's detail.
    await refused(call(c.catalog, 'DescribeModel', { model_id: '' }, a), S.INVALID_ARGUMENT,
      'model_id is required', 'DescribeModel empty');
    await refused(call(c.catalog, 'DescribeModel', { model_id: 'm' }, a), S.NOT_FOUND,
      "model 'm' not found", 'DescribeModel missing');
    const gone = await refused(call(c.catalog, 'DeleteModel', { model_id: 'm' }, a), S.NOT_FOUND,
      undefined, 'DeleteModel missing');
    assert.ok(tavroDetail(gone, 'DeleteModel missing').not_found, 'the detail is NotFound');
    await call(c.catalog, 'DeleteModel', { model_id: 'm', if_exists: true }, a);

    // ClearTenant forgets the session: its id is refused from then on, never
    // read as no tenant.
    await call(c.catalog, 'ClearTenant', {}, a);
    const cleared = a.get('tavro-session-id')[0];
    await refused(call(c.catalog, 'GetTenant', {}, a), S.UNAUTHENTICATED,
      `session '${cleared}' is not known to this server (expired, or the server restarted): `
      + 'call SetTenant again', 'GetTenant after ClearTenant');
  },

  // Flight SQL under the session header: tables are their tenant's own.
  async flight(port) {
    const c = clients(port);
    const sa = await openSession(c, TENANT_A);
    const sb = await openSession(c, TENANT_B);
    const fa = p.connect(port, { 'tavro-session-id': sa });
    const fb = p.connect(port, { 'tavro-session-id': sb });
    const fnone = p.connect(port);
    const update = async (f, sql) => p.doPut(f, [{
      flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);
    const select = async (f, sql) =>
      p.rows((await p.query(f, p.command('CommandStatementQuery', { query: sql }))).table);
    await update(fa, 'CREATE TABLE t_a AS SELECT 1 AS x');
    await update(fb, 'CREATE TABLE t_b AS SELECT 2 AS x');
    await update(fnone, 'CREATE TABLE shared_t AS SELECT 3 AS x');
    assert.deepStrictEqual(await select(fa, 'SELECT x FROM t_a'), [{ x: 1 }]);
    assert.deepStrictEqual(await select(fb, 'SELECT x FROM t_b'), [{ x: 2 }]);
    assert.deepStrictEqual(await select(fa, 'SELECT x FROM shared_t'), [{ x: 3 }]);
    assert.deepStrictEqual(await select(fb, 'SELECT x FROM shared_t'), [{ x: 3 }]);
    for (const [label, f, table] of [['B', fb, 't_a'], ['A', fa, 't_b'], ['no session', fnone, 't_a']]) {
      const err = await p.query(f, p.command('CommandStatementQuery', { query: `SELECT x FROM ${table}` }))
        .then(() => null, (e) => e);
      assert.ok(err, `${label} read ${table}`);
    }
  },

  // Sources: the request checks, and a caller sees only its own and the
  // shared ones (here: none at all, so every lookup is NotFound).
  async sources(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const conn = { url: 'file:///nowhere/x.parquet', format: 'FILE_FORMAT_PARQUET' };
    for (const [label, request, text] of [
      ['no id', { source_kind: 'SOURCE_KIND_FILE', connection: conn }, 'source_id is required'],
      ['no kind', { source_id: 's', connection: conn }, 'source_kind must be specified'],
      ['no connection', { source_id: 's', source_kind: 'SOURCE_KIND_FILE' }, 'connection is required'],
      ['format 6', { source_id: 's', source_kind: 'SOURCE_KIND_FILE',
        connection: { url: conn.url, format: 6 } },
        "unknown FileFormat value 6 \u2014 this looks like version skew (a client sending a format " +
        "this server's proto doesn't know)"],
    ]) await refused(call(c.catalog, 'AddSource', request, a), S.INVALID_ARGUMENT, text, label);
    // A path outside every source root is refused before anything is opened.
    const outside = await call(c.catalog, 'AddSource',
      { source_id: 'docs', source_kind: 'SOURCE_KIND_FILE', connection: conn }, a)
      .then(() => null, (e) => e);
    assert.ok(outside, 'a source outside every source root was registered');
    tavroDetail(outside, 'outside the roots');
    assert.deepStrictEqual((await call(c.catalog, 'ListSources', {}, a)).reply.sources, []);
    const missing = await refused(call(c.catalog, 'DescribeSource', { source_id: 'docs' }, a),
      S.NOT_FOUND, undefined, 'describe');
    assert.ok(tavroDetail(missing, 'describe').not_found);
    await refused(call(c.catalog, 'RemoveSource', { source_id: 'docs' }, a), S.NOT_FOUND, undefined, 'remove');
    await refused(call(c.catalog, 'RemoveSource', { source_id: '' }, a), S.INVALID_ARGUMENT,
      'source_id is required', 'remove without id');
  },

  // The search audit: records stay with the tenant that logged them; the
  // server signs them, and a changed record no longer verifies.
  async audit(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const queryId = '0b0e7c1a-2f4d-4c5e-9a8b-1c2d3e4f5a6b';
    await call(c.audit, 'AuditLog', { records: [{
      query_id: queryId, model_id: 'm', model_version: '1', query_lineage: '{"q":"x"}',
      top_k_result_ids: ['r1', 'r2'], retrieval_scores: [0.5, 0.25],
      tenant_id: TENANT_B, signature: 'forged' }] }, a);
    const mine = (await call(c.audit, 'AuditFetchByQueryId', { query_id: queryId }, a)).reply.record;
    assert.ok(mine, 'A does not find its own record');
    assert.strictEqual(mine.tenant_id, TENANT_A, 'the body chose the tenant');
    assert.notStrictEqual(mine.signature, 'forged');
    assert.strictEqual((await call(c.audit, 'AuditFetchByQueryId', { query_id: queryId }, b)).reply.record,
      null, 'B reads A\'s record');
    assert.deepStrictEqual((await call(c.audit, 'AuditFetchRecent', { limit: 10 }, b)).reply.records, []);
    assert.strictEqual((await call(c.audit, 'AuditFetchRecent', { limit: 10 }, a)).reply.records.length, 1);
    // A query_id is logged once: again, or twice in one call, is the
    // caller's mistake, and nothing of the call is written.
    const record = (id) => ({ query_id: id, model_id: 'm', model_version: '1',
      query_lineage: '{"q":"y"}', top_k_result_ids: ['r1'], retrieval_scores: [0.5] });
    const twiceId = '1c1e7c1a-2f4d-4c5e-9a8b-1c2d3e4f5a6b';
    for (const [label, records, id] of [['again', [record(queryId)], queryId],
      ['twice in one call', [record(twiceId), record(twiceId)], twiceId]]) {
      await refused(call(c.audit, 'AuditLog', { records }, a), S.ALREADY_EXISTS,
        `query_id ${id} is already logged: an audit record is written once, never replaced`, label);
    }
    assert.strictEqual((await call(c.audit, 'AuditFetchRecent', { limit: 10 }, a)).reply.records.length, 1);
    // B's record of the same query_id is B's own.
    await call(c.audit, 'AuditLog', { records: [record(queryId)] }, b);
    assert.strictEqual((await call(c.audit, 'AuditFetchRecent', { limit: 10 }, b)).reply.records.length, 1);
    // The audit's own table is the system's, listed by nobody.
    for (const md of [a, b, new grpc.Metadata()]) {
      const tables = (await views(c, md)).tables;
      assert.ok(!tables.split(',').includes('_tavro_search_audit'), `the audit table is listed: ${tables}`);
    }
    assert.strictEqual((await call(c.audit, 'Verify', { record: mine }, a)).reply.valid, true);
    assert.strictEqual((await call(c.audit, 'Verify', { record: { ...mine, model_id: 'other' } }, a))
      .reply.valid, false);
    await refused(call(c.audit, 'Verify', {}, a), S.INVALID_ARGUMENT, 'verify requires a record', 'no record');
    for (const [label, record, text] of [
      ['no id', { query_id: '' }, 'query_id is required'],
      ['lineage', { query_id: queryId, query_lineage: '{' }, undefined],
      ['lengths', { query_id: queryId, top_k_result_ids: ['r'], retrieval_scores: [] },
        'top_k_result_ids (1) and retrieval_scores (0) length mismatch'],
    ]) await refused(call(c.audit, 'AuditLog', { records: [record] }, a), S.INVALID_ARGUMENT, text, label);
  },

  // Sources of A over CSV files under the source root (args: the data
  // directory), a lexical index and an as-of join built from them, searches,
  // descriptions and checks of the built table, reconcile passes, and an
  // evaluation run's per-query rows planted by the test: A sees its own and
  // the shared, B and a caller without a session never A's.
  async tables(port) {
    const [data] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const none = new grpc.Metadata();
    const others = [['B', b], ['no session', none]];
    for (const id of ['docs', 'ticks', 'quotes'])
      await call(c.catalog, 'AddSource', { source_id: id, source_kind: 'SOURCE_KIND_FILE',
        connection: { url: path.join(data, id), format: 'FILE_FORMAT_CSV' } }, a);
    const notFound = async (promise, label) =>
      assert.ok(tavroDetail(await refused(promise, S.NOT_FOUND, undefined, label), label).not_found,
        `${label}: the detail is NotFound`);

    // BuildLexicalIndex: the request checks, then a build as its owner only.
    for (const [label, request, text] of [
      ['no source', { columns: ['title'] }, 'source_id is required'],
      ['analyzer 3', { source_id: 'docs', analyzer: 3 }, 'unknown lexical analyzer'],
    ]) {
      const err = await refused(call(c.pipeline, 'BuildLexicalIndex', request, a), S.INVALID_ARGUMENT,
        text, label);
      assert.strictEqual(statusOf(err), null, `${label}: a request refusal carries no detail`);
    }
    const lexical = { source_id: 'docs', columns: ['title', 'body'], key_column: 'id' };
    for (const [label, md] of others)
      await notFound(call(c.pipeline, 'BuildLexicalIndex', lexical, md), `${label} indexes docs`);
    const built = (await call(c.pipeline, 'BuildLexicalIndex', lexical, a)).reply;
    assert.deepStrictEqual([built.source_id, built.kind, built.status, built.row_count,
      built.key_column, built.cache_outcome],
    ['docs', 'RESULT_TABLE_KIND_LEXICAL', 'ready', '3', 'id', null]);
    const table = built.table_name;

    // A source lists its own tables by their SQL names, and the tables
    // derived from it, to its owner; B sees neither the source nor them.
    const docsInfo = (await call(c.catalog, 'DescribeSource', { source_id: 'docs' }, a)).reply;
    assert.deepStrictEqual([docsInfo.source_tables, docsInfo.tables.map((t) => t.table_name)],
      [['docs.public.docs'], [table]]);
    const listedSources = (await call(c.catalog, 'ListSources', {}, a)).reply.sources;
    assert.deepStrictEqual(listedSources.map((x) => `${x.source_id}:${x.source_tables}:${x.tables
      .map((t) => t.table_name)}`).sort(), [`docs:docs.public.docs:${table}`,
      'quotes:quotes.public.quotes:', 'ticks:ticks.public.ticks:']);
    assert.deepStrictEqual((await call(c.catalog, 'ListSources', {}, b)).reply.sources, []);

    // A JSON document's array is one row per element: three rows indexed.
    await call(c.catalog, 'AddSource', { source_id: 'notes', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'notes'), format: 'FILE_FORMAT_JSON' } }, a);
    const notes = (await call(c.pipeline, 'BuildLexicalIndex',
      { source_id: 'notes', columns: ['text'], key_column: 'id' }, a)).reply;
    assert.deepStrictEqual([notes.status, notes.row_count], ['ready', '3']);
    assert.deepStrictEqual(batchRows((await call(c.embedding, 'LexicalSearch',
      { source_id: 'notes', text: 'fox', k: 5 }, a)).reply.batch).map((r) => String(r.id)).sort(),
    ['1', '2']);

    // LexicalSearch: A finds its rows; nobody else sees the source.
    await refused(call(c.embedding, 'LexicalSearch', { text: 'alpha' }, a), S.INVALID_ARGUMENT,
      'source_id is required', 'lexical search without source');
    const hits = batchRows((await call(c.embedding, 'LexicalSearch',
      { source_id: 'docs', text: 'gamma three', k: 5 }, a)).reply.batch);
    assert.deepStrictEqual(hits.map((r) => String(r.id)), ['3']);
    const miss = (await call(c.embedding, 'LexicalSearch',
      { source_id: 'docs', text: 'nothing matches', k: 5 }, a)).reply.batch;
    assert.deepStrictEqual(batchRows(miss), [], 'a search without hits has rows');
    for (const [label, md] of others)
      await notFound(call(c.embedding, 'LexicalSearch', { source_id: 'docs', text: 'alpha', k: 5 }, md),
        `${label} searches docs`);
    const unselected = await refused(call(c.embedding, 'LexicalSearch',
      { source_id: 'docs', text: 'gamma', k: 5, select: ['id', 'nope'] }, a), S.INVALID_ARGUMENT,
      undefined, 'lexical select of an unknown column');
    assert.ok(unselected.details.includes('"nope"') && !unselected.details.includes('DuckDB'),
      unselected.details);

    // B's own source and index: B finds its row; A reaches neither B's
    // source nor B's table, named by itself.
    await call(c.catalog, 'AddSource', { source_id: 'bdocs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'bdocs'), format: 'FILE_FORMAT_CSV' } }, b);
    const tableB = (await call(c.pipeline, 'BuildLexicalIndex',
      { source_id: 'bdocs', columns: ['title'], key_column: 'id' }, b)).reply.table_name;
    assert.deepStrictEqual(batchRows((await call(c.embedding, 'LexicalSearch',
      { source_id: 'bdocs', text: 'delta', k: 5 }, b)).reply.batch).map((r) => String(r.id)), ['7']);
    await notFound(call(c.embedding, 'LexicalSearch', { source_id: 'bdocs', text: 'delta', k: 5 }, a),
      'A searches bdocs');
    await notFound(call(c.embedding, 'LexicalSearch',
      { source_id: 'docs', lexical_table: tableB, text: 'delta', k: 5 }, a), 'A searches B\'s table');
    await refused(call(c.catalog, 'DescribeTable', { table: tableB }, a), S.NOT_FOUND,
      `result table \`${tableB}\` not found`, 'A describes B\'s table');

    // Search: the checks come first; a row key and a vector both reach the
    // session (docs has no embeddings).
    for (const [label, request, code, text] of [
      ['nothing', {}, S.INVALID_ARGUMENT, 'source_id is required'],
      ['no query', { source_id: 'docs' }, S.INVALID_ARGUMENT,
        'query (query_vector or row_key) is required'],
      ['row key', { source_id: 'docs', row_key: '1' }, S.NOT_FOUND,
        'source `docs` has no ready embedding table; `generate_embeddings` builds one'],
    ]) await refused(call(c.embedding, 'Search', request, a), code, text, label);
    const vector = { source_id: 'docs', query_vector: { values: [1, 0] }, k: 3 };
    tavroDetail(await refused(call(c.embedding, 'Search', vector, a), S.NOT_FOUND, undefined,
      'search without embeddings'), 'search without embeddings');
    for (const [label, md] of others)
      await notFound(call(c.embedding, 'Search', vector, md), `${label} searches docs by vector`);
    // A table named as the embedding table that has no vectors: refused,
    // naming the column it lacks, never the server's own SQL.
    const flightOwn = p.connect(port, { 'tavro-session-id': a.get('tavro-session-id')[0] });
    await p.doPut(flightOwn, [{ flight_descriptor: p.cmdDescriptor(p.command(
      'CommandStatementUpdate', { query: 'CREATE TABLE plain_rows AS SELECT 1 AS x' })) }]);
    for (const request of [{ ...vector, embedding_table: 'plain_rows' },
      { source_id: 'docs', row_key: '1', embedding_table: 'plain_rows', k: 3 }]) {
      const err = await refused(call(c.embedding, 'Search', request, a), S.INVALID_ARGUMENT,
        undefined, 'search of a table without vectors');
      assert.ok(err.details.includes('"_row_id"') && !err.details.includes('SELECT') &&
        !err.details.includes('DuckDB'), err.details);
    }

    // The built table: its manifest, dependents, segments, verification and
    // staleness, as A; the same NotFound for everyone else.
    const manifest = JSON.parse((await call(c.catalog, 'DescribeTable', { table }, a)).reply
      .materialization);
    assert.ok(manifest.definition_hash, `no definition hash in ${JSON.stringify(manifest)}`);
    // Its inputs: the source it was read from, as of the instant it was read.
    const lexicalInputs = (await call(c.catalog, 'DerivesFrom', { table }, a)).reply.anchors;
    assert.deepStrictEqual(lexicalInputs.map((x) => `${x.source}:${x.kind}`),
      ['docs:ANCHOR_KIND_UNPINNED_AT_INSTANT']);
    assert.ok(Date.parse(lexicalInputs[0].anchor) > 0, `anchor ${lexicalInputs[0].anchor}`);
    assert.deepStrictEqual((await call(c.catalog, 'ListIndexSegments', { table_name: table }, a))
      .reply.segments, []);
    await refused(call(c.catalog, 'ListIndexSegments', { table_name: '' }, a), S.INVALID_ARGUMENT,
      'table_name is required', 'segments without a name');
    const verified = (await call(c.catalog, 'VerifyMaterialization', { table }, a)).reply;
    assert.ok(verified.verified || verified.unpinned_inputs, JSON.stringify(verified));
    const drift = (await call(c.catalog, 'VerifyMaterialization',
      { table, expected_definition: 'other' }, a)).reply;
    assert.deepStrictEqual(drift.mismatch, { expected: 'other', found: manifest.definition_hash });
    const stale = (await call(c.catalog, 'Staleness', { table, current_definition: 'other' }, a)).reply;
    const reasons = (stale.stale || stale.indeterminate || { reasons: [] }).reasons;
    assert.deepStrictEqual(reasons[0] && reasons[0].definition_changed,
      { recorded: manifest.definition_hash, current: 'other' }, JSON.stringify(stale));
    for (const [label, md] of others) {
      for (const [method, request] of [['DescribeTable', { table }], ['DerivesFrom', { table }],
        ['VerifyMaterialization', { table }], ['Staleness', { table, current_definition: 'x' }]]) {
        await refused(call(c.catalog, method, request, md), S.NOT_FOUND,
          `result table \`${table}\` not found`, `${label} ${method}`);
      }
      assert.deepStrictEqual((await call(c.catalog, 'ListIndexSegments', { table_name: table }, md))
        .reply.segments, [], `${label} lists A's segments`);
    }

    // Reconcile: never every tenant's; a caller's pass is over its own
    // scope, and applying needs a grace of at least the lease.
    for (const [label, md] of [['A', a], ['no session', none]])
      await refused(call(c.catalog, 'Reconcile', { all: true, apply: false }, md), S.PERMISSION_DENIED,
        'reconcile --all requires an admin authorizer; see security.md', `${label} reconciles all`);
    const short = await refused(call(c.catalog, 'Reconcile', { apply: true, grace_secs: 0 }, a),
      S.INVALID_ARGUMENT, undefined, 'apply with no grace');
    tavroDetail(short, 'apply with no grace');
    for (const [md, scope] of [[a, `tenant:${TENANT_A}`], [b, `tenant:${TENANT_B}`], [none, '_global']]) {
      const report = (await call(c.catalog, 'Reconcile', { grace_secs: 0 }, md)).reply;
      assert.deepStrictEqual([report.scope, report.apply, report.orphans], [scope, false, []]);
    }
    assert.strictEqual((await call(c.catalog, 'Reconcile', { apply: true }, a)).reply.apply, true);

    // AsofJoin: the request checks in their order, then a join as the
    // owner of both inputs.
    const key = { by: ['k'], time: 'ts' };
    const join = { spine: 'ticks', facts: 'quotes', left: key, right: key,
      tie_break_column: 'seq', project: ['price'] };
    for (const [label, request, text] of [
      ['no spine', { facts: 'quotes' }, 'spine is required'],
      ['no facts', { spine: 'ticks' }, 'facts is required'],
      ['no left', { ...join, left: null }, 'left key is required'],
      ['right without time', { ...join, right: { by: ['k'] } }, 'right temporal key `time` is required'],
      ['direction 4', { ...join, direction: 4 }, 'unknown asof direction'],
      ['boundary 3', { ...join, boundary: 3 }, 'unknown asof boundary'],
      ['tolerance past int64', { ...join, tolerance: { steps: '9223372036854775808' } },
        'asof tolerance 9223372036854775808 is out of range'],
    ]) await refused(call(c.pipeline, 'AsofJoin', request, a), S.INVALID_ARGUMENT, text, label);
    // A key column a side lacks is named with its role and table.
    for (const [label, request, column] of [
      ['unknown left time', { ...join, left: { by: ['k'], time: 'nosuch' } }, 'nosuch'],
      ['unknown right time', { ...join, right: { by: ['k'], time: 'when' } }, 'when'],
      ['unknown right key', { ...join, right: { by: ['kk'], time: 'ts' } }, 'kk'],
    ]) {
      const err = await refused(call(c.pipeline, 'AsofJoin', request, a), S.INVALID_ARGUMENT,
        undefined, label);
      assert.ok(err.details.includes(`"${column}"`) && !err.details.includes('DuckDB'),
        `${label}: ${err.details}`);
    }
    for (const [label, md] of others)
      await notFound(call(c.pipeline, 'AsofJoin', join, md), `${label} joins A's sources`);
    const joined = (await call(c.pipeline, 'AsofJoin',
      { ...join, tolerance: { steps: '10' } }, a)).reply;
    assert.deepStrictEqual([joined.kind, joined.status, joined.row_count],
      ['RESULT_TABLE_KIND_ASOF_JOIN', 'ready', '4']);
    // Each direction gives its own rows, read back over Flight SQL.
    const flightA = p.connect(port, { 'tavro-session-id': a.get('tavro-session-id')[0] });
    const joinedRows = async (direction) => {
      const t = (await call(c.pipeline, 'AsofJoin',
        { ...join, direction, tolerance: { steps: '10' } }, a)).reply.table_name;
      const { table } = await p.query(flightA, p.command('CommandStatementQuery',
        { query: `SELECT sid, price FROM "${t}" ORDER BY sid` }));
      return table.toArray().map((r) => { const o = r.toJSON(); return `${o.sid}:${o.price}`; });
    };
    const backward = await joinedRows('ASOF_DIRECTION_BACKWARD');
    assert.ok(['1:1.5', '1:1.75'].includes(backward[0]), backward.join(','));
    assert.deepStrictEqual(backward.slice(1), ['2:2.5', '3:null', '4:null']);
    assert.deepStrictEqual(await joinedRows('ASOF_DIRECTION_FORWARD'),
      ['1:2.5', '2:null', '3:9', '4:null']);
    // B, and a caller without a session, removing A's source: not found,
    // and A keeps the source and what was built from it.
    for (const [label, md] of others)
      await notFound(call(c.catalog, 'RemoveSource', { source_id: 'ticks' }, md),
        `${label} removes A's source`);
    const kept = (await call(c.catalog, 'DescribeSource', { source_id: 'ticks' }, a)).reply;
    assert.ok(JSON.stringify(kept).includes(joined.table_name), JSON.stringify(kept));
    // A shared source, which every tenant sees, is removed by none of them,
    // and a tenant's refused removal takes nothing with it, not even the
    // tenant's own index over it.
    await call(c.catalog, 'AddSource', { source_id: 'shared_bdocs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'bdocs'), format: 'FILE_FORMAT_CSV' } }, none);
    const overShared = { source_id: 'shared_bdocs', text: 'delta', k: 5 };
    await call(c.pipeline, 'BuildLexicalIndex',
      { source_id: 'shared_bdocs', columns: ['title'], key_column: 'id' }, a);
    for (const [label, md] of [['A', a], ['B', b]]) {
      await notFound(call(c.catalog, 'RemoveSource', { source_id: 'shared_bdocs' }, md),
        `${label} removes the shared source`);
      assert.ok((await call(c.catalog, 'ListSources', {}, none)).reply.sources
        .some((x) => x.source_id === 'shared_bdocs'), `${label} removed the shared source`);
      assert.deepStrictEqual(batchRows((await call(c.embedding, 'LexicalSearch', overShared, a))
        .reply.batch).map((r) => String(r.id)), ['7'], `${label}'s removal took A's index`);
    }
    // A table of two inputs lists both, spine first, as its manifest
    // records them.
    const inputs = (await call(c.catalog, 'DerivesFrom', { table: joined.table_name }, a)).reply
      .anchors;
    const manifestInputs = JSON.parse((await call(c.catalog, 'DescribeTable',
      { table: joined.table_name }, a)).reply.materialization).input_anchors;
    assert.deepStrictEqual(inputs.map((x) => x.source), ['ticks', 'quotes']);
    assert.deepStrictEqual(inputs.map((x) => [x.source, x.anchor, x.kind]),
      manifestInputs.map((x) => [x.source, x.anchor, `ANCHOR_KIND_${x.kind.toUpperCase()}`]));

    // EvalPerQuery: run r1 has a row of A, of B and a shared one.
    await refused(call(c.eval, 'EvalPerQuery', { eval_run_id: '' }, a), S.INVALID_ARGUMENT,
      'eval_run_id is required', 'no run id');
    const perQuery = async (md, body) => (await call(c.eval, 'EvalPerQuery',
      { eval_run_id: 'r1', ...body }, md)).reply.rows.map((r) => `${r.query_id}:${r.metrics}`);
    assert.deepStrictEqual(await perQuery(a), ['qa:{"ndcg":1}', 'qs:{"ndcg":0.5}']);
    assert.deepStrictEqual(await perQuery(b), ['qb:{"ndcg":0}', 'qs:{"ndcg":0.5}']);
    assert.deepStrictEqual(await perQuery(none), ['qs:{"ndcg":0.5}']);
    // A tenant named in the body is not used.
    assert.deepStrictEqual(await perQuery(b, { tenant_id: TENANT_A }), ['qb:{"ndcg":0}', 'qs:{"ndcg":0.5}']);
    assert.deepStrictEqual((await call(c.eval, 'EvalPerQuery', { eval_run_id: 'r2' }, a)).reply.rows, []);
  },

  // Embedding tables written before the server started: A's emb_a over
  // vdocs (r0..r9, nearer to (1, 0) the lower the number, bucket = i % 3)
  // and the shared emb_s over sdocs (s1 right, s2 between, s0 up).
  async search(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const none = new grpc.Metadata();
    const search = async (md, request) => batchRows((await call(c.embedding, 'Search',
      { query_vector: { values: [1, 0] }, ...request }, md)).reply.batch);
    const ids = (rows) => rows.map((r) => String(r.id)).join(',');
    for (const [label, md, request, want] of [
      ['A nearest three', a, { source_id: 'vdocs', k: 3 }, 'r0,r1,r2'],
      ['A exact', a, { source_id: 'vdocs', k: 3, method: { exact: {} } }, 'r0,r1,r2'],
      ['A by its table', a, { source_id: 'vdocs', embedding_table: 'emb_a', k: 2 }, 'r0,r1'],
      ['A k = 1', a, { source_id: 'vdocs', k: 1 }, 'r0'],
      ['A k past the rows', a, { source_id: 'vdocs', k: 50 }, 'r0,r1,r2,r3,r4,r5,r6,r7,r8,r9'],
      ['A towards (0, 1)', a, { source_id: 'vdocs', query_vector: { values: [0, 1] }, k: 3 },
        'r9,r8,r7'],
      ['A filtered', a, { source_id: 'vdocs', k: 3, filter: 'bucket = 1' }, 'r1,r4,r7'],
      ['A filtered, exact', a, { source_id: 'vdocs', k: 3, filter: 'bucket = 1',
        method: { exact: {} } }, 'r1,r4,r7'],
      ['A filter admitting nothing', a, { source_id: 'vdocs', k: 3, filter: 'bucket > 5' }, ''],
      // The shared table is everyone's.
      ['A shared', a, { source_id: 'sdocs', k: 3 }, 's1,s2,s0'],
      ['B shared', b, { source_id: 'sdocs', k: 3 }, 's1,s2,s0'],
      ['no session shared', none, { source_id: 'sdocs', k: 2 }, 's1,s2'],
    ]) assert.strictEqual(ids(await search(md, request)), want, label);

    // By the key of a stored row: its own vector is the query, in the
    // caller's tenant, through the same filter and index choice.
    const byKey = async (md, request) => batchRows((await call(c.embedding, 'Search', request,
      md)).reply.batch);
    for (const [label, md, request, want] of [
      ['A by r9', a, { source_id: 'vdocs', row_key: 'r9', k: 3 }, 'r9,r8,r7'],
      ['A by r0, exact', a, { source_id: 'vdocs', row_key: 'r0', k: 2, method: { exact: {} } },
        'r0,r1'],
      ['A by r0, filtered', a, { source_id: 'vdocs', row_key: 'r0', k: 3, filter: 'bucket = 2' },
        'r2,r5,r8'],
      ['B by a shared row', b, { source_id: 'sdocs', row_key: 's2', k: 2 }, 's2,s0'],
      ['A by its table', a, { source_id: 'sdocs', embedding_table: 'emb_s', row_key: 's0',
        k: 1 }, 's0'],
    ]) assert.strictEqual(ids(await byKey(md, request)), want, label);
    for (const [label, md, request, code, text] of [
      ['A by a missing key', a, { source_id: 'vdocs', row_key: 'r99', k: 3 }, S.NOT_FOUND,
        'Catalog error: no row with key \'r99\' in embedding table \'emb_a\''],
      ['A by a quoted key', a, { source_id: 'vdocs', row_key: "r1' OR '1' = '1", k: 3 },
        S.NOT_FOUND,
        'Catalog error: no row with key \'r1\' OR \'1\' = \'1\' in embedding table \'emb_a\''],
      // A's key, looked up by B, names no table B can see.
      ['B by A\'s key', b, { source_id: 'vdocs', row_key: 'r0', k: 3 }, S.NOT_FOUND, undefined],
      ['B by A\'s key and table', b, { source_id: 'sdocs', embedding_table: 'emb_a',
        row_key: 'r0', k: 3 }, S.NOT_FOUND, undefined],
      ['no session by A\'s key', none, { source_id: 'vdocs', row_key: 'r0', k: 3 }, S.NOT_FOUND,
        undefined],
    ]) tavroDetail(await refused(call(c.embedding, 'Search', request, md), code, text, label), label);

    // The hits carry the source's columns and their similarity, best first.
    const rows = await search(a, { source_id: 'vdocs', k: 4 });
    assert.deepStrictEqual(rows.map((r) => String(r.title)),
      ['title 0', 'title 1', 'title 2', 'title 3']);
    const scores = rows.map((r) => Number(r.similarity));
    for (let i = 0; i < scores.length; ++i) {
      assert.ok(Math.abs(scores[i] - Math.cos(0.1 * i)) < 1e-4, `similarity ${i}: ${scores[i]}`);
      if (i > 0) assert.ok(scores[i] < scores[i - 1], `similarities out of order: ${scores}`);
    }
    const selected = await search(a, { source_id: 'vdocs', k: 1, select: ['title'] });
    assert.deepStrictEqual(Object.keys(selected[0]).slice(0, 1), ['title']);
    assert.strictEqual(selected[0].id, undefined, 'a column left out of select came back');
    // A column the search does not answer is the caller's mistake, named.
    const unknown = await refused(call(c.embedding, 'Search',
      { source_id: 'vdocs', query_vector: { values: [1, 0] }, k: 1, select: ['title', 'nope'] },
      a), S.INVALID_ARGUMENT, undefined, 'select of an unknown column');
    assert.ok(unknown.details.includes('"nope"') && unknown.details.includes('title'),
      unknown.details);
    assert.ok(!unknown.details.includes('DuckDB'), unknown.details);

    // The table's segments are named by their place under the result root,
    // never by the server's own path.
    const segments = (await call(c.catalog, 'ListIndexSegments', { table_name: 'emb_a' }, a)).reply
      .segments;
    assert.ok(segments.length > 0, 'emb_a lists no segments');
    for (const seg of segments) {
      assert.ok(seg.index_path && !seg.index_path.startsWith('/') &&
        !seg.index_path.includes('://'), `segment path ${seg.index_path}`);
      assert.ok(!JSON.stringify(seg).includes(args[0]), JSON.stringify(seg));
    }

    // Nothing of A's table reaches B or a caller without a session, by the
    // source or by the table's name.
    for (const [label, md, request] of [
      ['B by the source', b, { source_id: 'vdocs', k: 3 }],
      ['B by the table', b, { source_id: 'vdocs', embedding_table: 'emb_a', k: 3 }],
      ['B by the table under a shared source', b, { source_id: 'sdocs', embedding_table: 'emb_a',
        k: 3 }],
      ['no session by the source', none, { source_id: 'vdocs', k: 3 }],
      ['no session by the table', none, { source_id: 'sdocs', embedding_table: 'emb_a', k: 3 }],
    ]) {
      const err = await refused(call(c.embedding, 'Search',
        { query_vector: { values: [1, 0] }, ...request }, md), S.NOT_FOUND, undefined, label);
      tavroDetail(err, label);
    }
    // A vector of the wrong width is refused, never searched with.
    const wide = await call(c.embedding, 'Search',
      { source_id: 'vdocs', query_vector: { values: [1, 0, 0] }, k: 3 }, a).then(() => null, (e) => e);
    assert.ok(wide, 'a three-wide vector searched a two-wide table');
    tavroDetail(wide, 'three-wide vector');
  },

  // args = source directory, marker file, its row count, a running job of A.
  // With a live subscription and a watch open, starts a build of a lexical
  // index over the source and writes the marker; the server is sent
  // SIGTERM during the build. The build answers in full; both streams end
  // UNAVAILABLE "server draining".
  async drain_build(port) {
    const [dir, marker, rows, job] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    await call(c.catalog, 'AddSource', { source_id: 'big', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: dir, format: 'FILE_FORMAT_CSV' } }, a);
    await call(c.catalog, 'RegisterTopic', { name: 'drained', schema: ipc([]) }, a);
    await publish(c, a, 'drained', [[1]]);
    const sub = live(c, a, { topic: { name: 'drained' }, from_offset: 0 });
    assert.strictEqual(await sub.next(), '0:1');
    const watched = [];
    let firstItem;
    const first = new Promise((resolve) => { firstItem = resolve; });
    const watchEnd = new Promise((resolve) => {
      const s = c.job.WaitJob({ job_id: job }, a);
      s.on('data', (m) => { watched.push(m); firstItem(); });
      s.on('error', resolve);
      s.on('end', () => resolve(null));
    });
    await first;
    const build = call(c.pipeline, 'BuildLexicalIndex',
      { source_id: 'big', columns: ['body'], key_column: 'id' }, a);
    fs.writeFileSync(marker, 'ready');
    const built = (await build).reply;
    assert.deepStrictEqual([built.status, built.row_count], ['ready', rows]);
    const subEnd = await sub.next();
    assert.deepStrictEqual([subEnd.code, subEnd.details], [S.UNAVAILABLE, 'server draining']);
    const err = await watchEnd;
    assert.ok(err, 'the watch ended without a status');
    assert.deepStrictEqual([err.code, err.details], [S.UNAVAILABLE, 'server draining']);
    assert.strictEqual(watched.length, 1, 'an unchanged job sent more than its first item');
  },

  // args = marker file, go file, refused file, the number of handler
  // threads. The test holds a lock on the catalog's sources table: that
  // many ListSources calls block on it, holding every handler thread. Once
  // the go file exists (each is waiting on the lock), the calls that need
  // no handler thread answer at once and one more blocking call is refused
  // after its wait, not held; the refused file says so, the test lets the
  // lock go, and the blocked calls answer.
  async busy_handlers(port) {
    const [marker, go, refusedMarker, threads] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const blocked = [];
    for (let i = 0; i < Number(threads); ++i) blocked.push(call(c.catalog, 'ListSources', {}, a));
    fs.writeFileSync(marker, 'ready');
    while (!fs.existsSync(go)) await new Promise((resolve) => setTimeout(resolve, 50));
    let started = Date.now();
    const info = (await call(c.catalog, 'GetServerInfo', {})).reply;
    assert.ok(info.version.length > 0);
    assert.strictEqual((await call(c.catalog, 'GetTenant', {}, a)).reply.tenant.id, TENANT_A);
    assert.ok(Date.now() - started < 1000, `GetServerInfo took ${Date.now() - started} ms`);
    started = Date.now();
    const err = await refused(call(c.job, 'ListJobs', {}, a), S.DEADLINE_EXCEEDED,
      'no handler thread became free within 2s (server.limits.max_in_flight)',
      'a call past the threads');
    tavroDetail(err, 'a call past the threads');
    const waited = Date.now() - started;
    assert.ok(waited >= 1900 && waited < 6000, `refused after ${waited} ms`);
    fs.writeFileSync(refusedMarker, 'refused');
    for (const b of blocked) assert.deepStrictEqual((await b).reply.sources, []);
    // The threads are free again.
    assert.deepStrictEqual((await call(c.job, 'ListJobs', {}, a)).reply.jobs, []);
  },

  // [server.auth]: args = token of A, token of B.
  async auth(port) {
    const [tokenA, tokenB] = args;
    const c = clients(port);
    for (const [label, tenant, token, code] of [
      ['no token', TENANT_A, undefined, S.UNAUTHENTICATED],
      ['unknown token', TENANT_A, 'not-a-token', S.UNAUTHENTICATED],
      ['A binds B', TENANT_B, tokenA, S.PERMISSION_DENIED],
      ['B binds A', TENANT_A, tokenB, S.PERMISSION_DENIED],
      // No tenant is the shared scope: only a token that lists it binds it.
      ['A binds no tenant', '', tokenA, S.PERMISSION_DENIED],
    ]) {
      await refused(call(c.catalog, 'SetTenant', { tenant: { id: tenant } },
        metadata({ authorization: token ? `Bearer ${token}` : undefined })), code, undefined, label);
    }
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A, tokenA) });
    // A session bound to no tenant with a token that lists it may write the
    // shared rows.
    const admin = metadata({ 'tavro-session-id': await openSession(c, '', tokenB) });
    const none = new grpc.Metadata();
    const cols = [{ name: 's', data_type: 'CHANNEL_COLUMN_TYPE_FLOAT64' }];
    await call(c.catalog, 'RegisterChannel', { channel_id: 'ch_a', columns: cols }, a);
    await call(c.catalog, 'RegisterChannel', { channel_id: 'ch_shared', columns: cols }, admin);
    await refused(call(c.catalog, 'RegisterChannel', { channel_id: 'ch_anon', columns: cols }, none),
      S.PERMISSION_DENIED, undefined, 'anonymous write');
    await refused(call(c.job, 'PruneJobs', {}, none), S.PERMISSION_DENIED, undefined, 'anonymous prune');
    for (const [method, request] of [['BuildLexicalIndex', { source_id: 'docs' }],
      ['AsofJoin', { spine: 's', facts: 'f', left: { time: 't' }, right: { time: 't' } }]])
      await refused(call(c.pipeline, method, request, none), S.PERMISSION_DENIED, undefined,
        `anonymous ${method}`);
    assert.deepStrictEqual((await views(c, none)).channels, 'bm25,ch_shared,inference,vector');

    // Flight: anonymous reads, never writes; a bound session writes.
    const fnone = p.connect(port);
    const fadmin = p.connect(port, { 'tavro-session-id': admin.get('tavro-session-id')[0] });
    const update = async (f, sql) => p.doPut(f, [{
      flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: sql })) }]);
    await update(fadmin, 'CREATE TABLE shared_t AS SELECT 1 AS x');
    for (const sql of ['CREATE TABLE anon AS SELECT 1 AS x', 'INSERT INTO shared_t SELECT 2',
                       'DELETE FROM shared_t', 'DROP TABLE shared_t']) {
      const err = await update(fnone, sql).then(() => null, (e) => e);
      assert.ok(err, `anonymous ${sql} succeeded`);
    }
    const rows = p.rows((await p.query(fnone,
      p.command('CommandStatementQuery', { query: 'SELECT x FROM shared_t' }))).table);
    assert.deepStrictEqual(rows, [{ x: 1 }]);
  },

  // Job rows planted by the test: args = A's queued job, B's queued job,
  // a shared completed job.
  async jobs(port) {
    const [jobA, jobB, jobShared, jobAOld] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const none = new grpc.Metadata();
    const ids = async (md) => (await call(c.job, 'ListJobs', {}, md)).reply.jobs.map((j) => j.job_id).sort();
    assert.deepStrictEqual(await ids(a), [jobA, jobAOld, jobShared].sort());
    assert.deepStrictEqual(await ids(b), [jobB, jobShared].sort());
    assert.deepStrictEqual(await ids(none), [jobShared]);

    assert.strictEqual((await call(c.job, 'JobStatus', { job_id: jobA }, a)).reply.status, 'queued');
    const hidden = await refused(call(c.job, 'JobStatus', { job_id: jobA }, b), S.NOT_FOUND,
      undefined, 'B reads A\'s job');
    assert.ok(tavroDetail(hidden, 'B reads A\'s job').not_found, 'NotFound detail');
    await refused(call(c.job, 'JobStatus', { job_id: '' }, a), S.INVALID_ARGUMENT, 'job_id is required', 'empty id');
    const done = (await call(c.job, 'JobStatus', { job_id: jobShared }, a)).reply;
    assert.deepStrictEqual([done.status, done.table && done.table.table], ['completed', 'out_t']);

    // Cancelling: only the caller's own rows, never another's or a shared one;
    // a job the caller cannot see is not found, as JobStatus answers it.
    for (const [label, md, id] of [['B cancels A\'s', b, jobA], ['A cancels an unknown', a, 'no-such-job']]) {
      const err = await refused(call(c.job, 'CancelJob', { job_id: id }, md), S.NOT_FOUND,
        `job \`${id}\` not found`, label);
      assert.ok(tavroDetail(err, label).not_found, `${label}: NotFound detail`);
    }
    for (const [label, md, id, expected] of [
      ['A cancels the shared', a, jobShared, false], ['A cancels its own', a, jobA, true]]) {
      assert.strictEqual((await call(c.job, 'CancelJob', { job_id: id }, md)).reply.cancel_requested,
        expected, label);
    }
    // The cancelled job's watch is one final item.
    const items = await new Promise((resolve, reject) => {
      const out = [];
      const s = c.job.WaitJob({ job_id: jobA }, a);
      s.on('data', (m) => out.push(m));
      s.on('error', reject);
      s.on('end', () => resolve(out));
    });
    assert.deepStrictEqual(items.map((m) => m.event + ':' + (m.status ? m.status.status : '')),
      ['status:cancelled']);
    await refused(new Promise((resolve, reject) => {
      const s = c.job.WaitJob({ job_id: jobB }, a);
      s.on('data', () => {});
      s.on('error', reject);
      s.on('end', resolve);
    }), S.NOT_FOUND, undefined, 'A watches B\'s job');
    // Pruning: the caller's own old terminal rows only (A's job cancelled
    // just now is too young), never the shared ones.
    assert.strictEqual((await call(c.job, 'PruneJobs', {}, b)).reply.pruned, '0');
    assert.strictEqual((await call(c.job, 'PruneJobs', {}, a)).reply.pruned, '1');
    assert.deepStrictEqual(await ids(a), [jobA, jobShared].sort());
    assert.deepStrictEqual(await ids(none), [jobShared]);
    // The fleet is everyone's: this server's instance runs no worker.
    assert.deepStrictEqual((await call(c.job, 'ListWorkers', {}, b)).reply.workers, []);
  },

  // Training jobs queued through SubmitJob and claimed by the server's own
  // worker: the key's byte limit, one job per key, the fixed failure until
  // training is built, and the worker in ListWorkers.
  async submit_job(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const request = (key) => ({
      fine_tune: { source: 'docs', columns: ['title'], method: 'FINE_TUNE_METHOD_LORA',
        task: 'TASK_CLASSIFICATION' },
      base_model: 'acme/base', idempotency_key: key });
    const tooLong = await refused(call(c.job, 'SubmitJob', request('k'.repeat(257)), a),
      S.INVALID_ARGUMENT,
      'idempotency_key exceeds the maximum length (MAX_IDEMPOTENCY_KEY_BYTES = 256 bytes)',
      '257-byte key');
    assert.ok(tavroDetail(tooLong, '257-byte key').config, 'the detail is Config');
    await refused(call(c.job, 'SubmitJob', { base_model: 'acme/base' }, a), S.INVALID_ARGUMENT,
      'SubmitJob request carries no spec', 'no spec');
    // A configuration its rules refuse is answered with the rule's text and
    // writes no job.
    const jobsBefore = (await call(c.job, 'ListJobs', {}, a)).reply.jobs.length;
    const badRank = await refused(
      call(c.job, 'SubmitJob', { ...request('rank-0'), config: { lora_rank: 0 } }, a),
      S.INVALID_ARGUMENT, undefined, 'lora_rank 0');
    assert.ok(badRank.details.includes('lora_rank must be > 0'), badRank.details);
    assert.ok(tavroDetail(badRank, 'lora_rank 0').fine_tune, 'the detail is FineTune');
    assert.strictEqual((await call(c.job, 'ListJobs', {}, a)).reply.jobs.length, jobsBefore,
      'a refused configuration writes no job');
    const key = 'k'.repeat(256);
    const first = (await call(c.job, 'SubmitJob', request(key), a)).reply;
    const again = (await call(c.job, 'SubmitJob', request(key), a)).reply;
    assert.strictEqual(again.job_id, first.job_id, 'one key, one job');
    assert.strictEqual(first.kind, 'fine_tune');
    assert.strictEqual(first.output_model_id, `tavro:fine-tuned:${first.job_id}`);
    const deadline = Date.now() + 60000;
    let status;
    for (;;) {
      status = (await call(c.job, 'JobStatus', { job_id: first.job_id }, a)).reply;
      if (status.status === 'failed' || Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.strictEqual(status.status, 'failed', JSON.stringify(status));
    assert.ok(status.error.includes("training job kind 'fine_tune' is not available in this build"),
      status.error);
    const workers = (await call(c.job, 'ListWorkers', {}, a)).reply.workers;
    assert.deepStrictEqual(workers.map((w) => [w.state, w.kinds.split(',').length]),
      [['claiming', 10]]);
    console.log(first.job_id);
  },

  // args = n, job id (queued, tenant A), marker file. Opens n watchers of
  // the job, writes the marker once every watcher has its first item, and
  // expects each stream to end UNAVAILABLE "server draining".
  async watchers(port) {
    const [count, job, marker] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    let started = 0;
    const ends = [];
    for (let i = 0; i < Number(count); ++i) {
      ends.push(new Promise((resolve) => {
        const items = [];
        const s = c.job.WaitJob({ job_id: job }, a);
        s.on('data', (m) => {
          items.push(m);
          if (items.length === 1 && ++started === Number(count)) fs.writeFileSync(marker, 'ready');
        });
        s.on('error', (err) => resolve({ err, items }));
        s.on('end', () => resolve({ err: null, items }));
      }));
    }
    const results = await Promise.all(ends);
    for (const { err, items } of results) {
      assert.ok(err, 'a watch ended without a status');
      assert.deepStrictEqual([err.code, err.details], [S.UNAVAILABLE, 'server draining']);
      // Nothing changed while it was watched: one progress item only.
      assert.strictEqual(items.length, 1, `${items.length} items for an unchanged job`);
    }
  },

  // Topics of A and shared ones, published and subscribed as A, B and a
  // caller with no session: each sees its own and the shared topics, and
  // of a shared topic the rows published under its own tenant or none.
  async topics(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const b = metadata({ 'tavro-session-id': await openSession(c, TENANT_B) });
    const none = new grpc.Metadata();
    const schema = ipc([]);
    await refused(call(c.catalog, 'RegisterTopic', { schema }, a), S.INVALID_ARGUMENT,
      'name is required', 'no name');
    await refused(call(c.catalog, 'RegisterTopic', { name: 'x' }, a), S.INVALID_ARGUMENT,
      'schema is required', 'no schema');
    const ordersId = (await call(c.catalog, 'RegisterTopic',
      { name: 'orders', schema, topic_id: '00000000-0000-0000-0000-000000000001' }, a)).reply.topic_id;
    assert.match(ordersId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.notStrictEqual(ordersId, '00000000-0000-0000-0000-000000000001');
    const newsId = (await call(c.catalog, 'RegisterTopic', { name: 'news', schema }, none)).reply.topic_id;
    const names = async (md, req) => (await call(c.catalog, 'ListTopics', req || {}, md)).reply.topics
      .map((t) => `${t.name}:${t.tenant_id}`);
    assert.deepStrictEqual(await names(a, { page_size: 1, tenant_id: TENANT_B }),
      [`orders:${TENANT_A}`, 'news:']);
    assert.deepStrictEqual(await names(b), ['news:']);
    assert.deepStrictEqual(await names(none), ['news:']);
    // A topic's backing table is the system's, listed by nobody.
    for (const md of [a, b, none]) {
      const tables = (await views(c, md)).tables;
      assert.ok(!tables.includes('__topic_'), `a topic table is listed: ${tables}`);
    }
    const listed = (await call(c.catalog, 'ListTopics', {}, a)).reply.topics[0];
    assert.deepStrictEqual(arrow.tableFromIPC(listed.schema).schema.fields.map((f) => `${f.name}:${f.nullable}`),
      ['k:false', 'v:true']);

    // Publish: one offset per batch; refusals touch nothing.
    assert.strictEqual((await publish(c, a, 'orders', [[1, 2]])).reply.offset, '0');
    const second = (await publish(c, a, 'orders', [[3]])).reply;
    assert.strictEqual(second.offset, '1');
    assert.ok(Number(second.produced_at.seconds) > 1.7e9, 'publish time');
    const split = ipc([[4]]);
    assert.strictEqual((await call(c.trigger, 'Publish', { topic: { name: 'orders' },
      batch: { data_header: split.subarray(0, 10), data_body: split.subarray(10) } }, a)).reply.offset, '2');
    const refusals = [
      ['no topic', {}, S.INVALID_ARGUMENT, 'topic is required'],
      ['unknown topic', { topic: { name: 'nope' } }, S.NOT_FOUND, "topic 'nope' not found"],
      ['no batch', { topic: { name: 'orders' } }, S.INVALID_ARGUMENT, 'batch is required'],
      ['empty batch', { topic: { name: 'orders' }, batch: {} }, S.INVALID_ARGUMENT,
       'batch IPC stream contains no batch'],
      ['schema only', { topic: { name: 'orders' }, batch: { data_body: ipc([]) } }, S.INVALID_ARGUMENT,
       'batch IPC stream contains no batch'],
      ['two batches', { topic: { name: 'orders' }, batch: { data_body: ipc([[5], [6]]) } },
       S.INVALID_ARGUMENT, 'publish carries exactly one batch, got 2'],
      ['nullability', { topic: { name: 'orders' }, batch: { data_body: ipc([[5]], topicSchema(true)) } },
       S.INVALID_ARGUMENT,
       'batch schema does not match topic schema: field 0: batch has `k: Int64`, topic has `k: Int64 not null`'],
    ];
    for (const [label, request, code, text] of refusals) {
      const err = await refused(call(c.trigger, 'Publish', request, a), code, text, label);
      const topicFault = label === 'no topic' || label === 'unknown topic';
      assert.strictEqual(triggerDetail(err, label).kind,
        topicFault ? 'topic_not_found' : 'batch_schema_mismatch', label);
    }
    const empty = await refused(publish(c, a, 'orders', [[]]), S.INVALID_ARGUMENT,
      'publish_scoped rejects an empty batch', 'zero rows');
    assert.deepStrictEqual(triggerDetail(empty, 'zero rows').kind, 'batch_schema_mismatch');
    // B does not see A's topic, whatever tenant its body names.
    await refused(publish(c, b, 'orders', [[9]], { tenant_id: TENANT_A }), S.NOT_FOUND,
      "topic 'orders' not found", 'B publishes on A\'s topic');
    await refused(publish(c, none, 'orders', [[9]], { tenant_id: TENANT_A }), S.NOT_FOUND,
      "topic 'orders' not found", 'no session, body names A');
    // A shared topic takes every tenant's publishes; each reads back its own.
    await publish(c, a, 'news', [[10]]);
    await publish(c, b, 'news', [[20]]);
    await publish(c, none, 'news', [[30]]);

    // Replays.
    const replay = (md, req) => subscription(c, md, { replay_only: true, ...req });
    assert.deepStrictEqual(await replay(a, { topic: { name: 'orders' }, from_offset: 0 }),
      ['0:1,2', '1:3', '2:4']);
    assert.deepStrictEqual(await replay(a, { topic: { name: 'orders' }, from_offset: -5,
      predicate: 'k >= 2' }), ['0:2', '1:3', '2:4']);
    assert.deepStrictEqual(await replay(a, { topic: { name: 'orders' }, from_offset: 1,
      predicate: '   ' }), ['1:3', '2:4']);
    assert.deepStrictEqual(await replay(a, { topic: { name: 'orders' } }), []);
    // A tenant reads its own rows and those published without a tenant.
    assert.deepStrictEqual(await replay(a, { topic: { name: 'news' }, from_offset: 0 }),
      ['0:10', '2:30']);
    assert.deepStrictEqual(await replay(b, { topic: { name: 'news' }, from_offset: 0,
      tenant_id: TENANT_A }), ['1:20', '2:30']);
    assert.deepStrictEqual(await replay(none, { topic: { name: 'news' }, from_offset: 0 }), ['2:30']);
    await refused(replay(b, { topic: { name: 'orders' }, from_offset: 0 }), S.NOT_FOUND,
      "topic 'orders' not found", 'B replays A\'s topic');
    await refused(replay(a, { from_offset: 0 }), S.INVALID_ARGUMENT, 'topic is required', 'no topic');
    const bad = await refused(replay(a, { topic: { name: 'orders' }, predicate: 'k >' }),
      S.INVALID_ARGUMENT, undefined, 'bad predicate');
    assert.match(bad.details, /^predicate: /);
    assert.strictEqual(triggerDetail(bad, 'bad predicate').kind, 'predicate_parse');

    // Live: without a start offset only later events; with one the stored
    // ones first; each tenant only its own rows of a shared topic.
    const later = live(c, a, { topic: { name: 'orders' } });
    const fromOne = live(c, a, { topic: { name: 'orders' }, from_offset: 1, predicate: 'k <> 3' });
    const bNews = live(c, b, { topic: { name: 'news' }, from_offset: 3 });
    assert.strictEqual(await fromOne.next(), '2:4');
    // Time for the subscription without a start offset to open.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await publish(c, a, 'orders', [[7, 8]]);
    await publish(c, a, 'news', [[11]]);
    await publish(c, b, 'news', [[21]]);
    assert.strictEqual(await later.next(), '3:7,8');
    assert.strictEqual(await fromOne.next(), '3:7,8');
    assert.strictEqual(await bNews.next(), '4:21');
    for (const l of [later, fromOne, bNews]) l.stream.cancel();

    // Dropping: only the caller's own topic.
    await refused(call(c.catalog, 'DropTopic', {}, a), S.INVALID_ARGUMENT, 'topic_id is required',
      'no id');
    const invalid = await refused(call(c.catalog, 'DropTopic', { topic_id: 'abc' }, a),
      S.INVALID_ARGUMENT, undefined, 'bad id');
    assert.match(invalid.details, /^invalid topic_id: ./);
    const unknown = '01890a5d-ac96-774b-bcce-b302099a8057';
    await call(c.catalog, 'DropTopic', { topic_id: unknown, if_exists: true }, a);
    await refused(call(c.catalog, 'DropTopic', { topic_id: unknown.toUpperCase() }, a),
      S.NOT_FOUND, unknown, 'unknown id');
    await refused(call(c.catalog, 'DropTopic', { topic_id: newsId }, a), S.NOT_FOUND, newsId,
      'A drops the shared topic');
    await refused(call(c.catalog, 'DropTopic', { topic_id: ordersId }, b), S.NOT_FOUND, ordersId,
      'B drops A\'s topic');
    await call(c.catalog, 'DropTopic', { topic_id: ordersId }, a);
    assert.deepStrictEqual(await names(a), ['news:']);
    await refused(publish(c, a, 'orders', [[1]]), S.NOT_FOUND, "topic 'orders' not found",
      'publish on a dropped topic');
  },

  // args = topic. Registers the topic for tenant A.
  async register(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    await call(c.catalog, 'RegisterTopic', { name: args[0], schema: ipc([]) }, a);
  },

  // args = topic, n. Replays the topic from its start as A and expects
  // events 0 .. n-1, one row each.
  async replay_count(port) {
    const [topic, n] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    let count = 0;
    await new Promise((resolve, reject) => {
      const s = c.trigger.Subscribe({ topic: { name: topic }, from_offset: 0, replay_only: true }, a);
      s.on('data', (m) => {
        if (Number(m.offset) !== count) {
          s.cancel();
          reject(new Error(`event ${m.offset} in place of ${count}`));
        }
        ++count;
      });
      s.on('error', reject);
      s.on('end', resolve);
    });
    assert.strictEqual(count, Number(n));
  },

  // args = n. Opens n live subscriptions one after another on a topic with
  // one stored event, each cancelled once that event arrived; nothing is
  // published after them.
  async cancel_subscriptions(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    await call(c.catalog, 'RegisterTopic', { name: 'idle', schema: ipc([]) }, a);
    await publish(c, a, 'idle', [[1]]);
    for (let i = 0; i < Number(args[0]); ++i) {
      const l = live(c, a, { topic: { name: 'idle' }, from_offset: 0 });
      const first = await l.next();
      assert.strictEqual(first, '0:1', `subscription ${i}: ${first && first.details}`);
      l.stream.cancel();
      const end = await l.next();
      assert.strictEqual(end.code, S.CANCELLED, `subscription ${i}`);
    }
  },

  // args = marker file. A live subscription that has its first event writes
  // the marker and expects its stream to end UNAVAILABLE "server draining".
  async subscribe_drain(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    await call(c.catalog, 'RegisterTopic', { name: 'drained', schema: ipc([]) }, a);
    await publish(c, a, 'drained', [[1]]);
    const l = live(c, a, { topic: { name: 'drained' }, from_offset: 0 });
    assert.strictEqual(await l.next(), '0:1');
    fs.writeFileSync(args[0], 'ready');
    const end = await l.next();
    assert.deepStrictEqual([end.code, end.details], [S.UNAVAILABLE, 'server draining']);
  },

  // args = a Postgres URL carrying its password, that password, the same
  // URL with a wrong password, and the wrong password. A source registered
  // so reads its table; neither password reaches any reply or error.
  async source_password(port) {
    const [url, secret, wrongUrl, wrong] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const seen = [];
    const keep = (label, x) => {
      seen.push([label, JSON.stringify(x, (k, v) => (typeof v === 'bigint' ? String(v) : v))]);
      return x;
    };
    const failure = async (label, promise) => {
      const err = await promise.then(() => null, (e) => e);
      assert.ok(err, `${label}: succeeded`);
      keep(label, [err.code, err.details, statusOf(err)]);
      return err;
    };
    const add = (id, u) => call(c.catalog, 'AddSource', { source_id: id,
      source_kind: 'SOURCE_KIND_POSTGRES', connection: { url: u } }, a);
    await failure('wrong password', add('pgwrong', wrongUrl));
    await add('pg', url);
    await failure('registered twice', add('pg', url));
    const described = keep('describe', (await call(c.catalog, 'DescribeSource',
      { source_id: 'pg' }, a)).reply);
    assert.deepStrictEqual(described.source_tables, ['pg.public.notes']);
    keep('list', (await call(c.catalog, 'ListSources', {}, a)).reply);
    const built = keep('build', (await call(c.pipeline, 'BuildLexicalIndex',
      { source_id: 'pg', columns: ['body'], key_column: 'id' }, a)).reply);
    assert.deepStrictEqual([built.status, built.row_count], ['ready', '2']);
    keep('search', batchRows((await call(c.embedding, 'LexicalSearch',
      { source_id: 'pg', text: 'fox', k: 5 }, a)).reply.batch));
    keep('tables', (await call(c.catalog, 'DescribeTable', { table: built.table_name }, a)).reply);
    for (const [label, text] of seen) {
      assert.ok(!text.includes(secret), `${label} echoes the password: ${text}`);
      assert.ok(!text.includes(wrong), `${label} echoes the wrong password: ${text}`);
    }
  },

  // After a restart the source opens with the password it sealed.
  async source_password_after(port) {
    const [secret] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const described = (await call(c.catalog, 'DescribeSource', { source_id: 'pg' }, a)).reply;
    assert.deepStrictEqual(described.source_tables, ['pg.public.notes']);
    assert.ok(!JSON.stringify(described).includes(secret));
    const hits = batchRows((await call(c.embedding, 'LexicalSearch',
      { source_id: 'pg', text: 'owl', k: 5 }, a)).reply.batch);
    assert.deepStrictEqual(hits.map((r) => String(r.id)), ['2']);
  },

  // args = an instance id, a marker file. Polls ListWorkers until the
  // instance's row has read "draining" and then is gone; prints each state
  // it saw change to. The marker is written once the first answer is in.
  async watch_draining(port) {
    const c = clients(port);
    const deadline = Date.now() + 120000;
    let last = null;
    const seen = [];
    for (;;) {
      const workers = (await call(c.job, 'ListWorkers', {})).reply.workers;
      const row = workers.find((w) => w.instance_id === args[0]);
      const state = row ? row.state : 'gone';
      if (state !== last) seen.push(state);
      if (last === null) fs.writeFileSync(args[1], state);
      last = state;
      if (state === 'gone' && seen.includes('draining')) break;
      assert.ok(Date.now() < deadline, `states seen: ${seen.join(' ')}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    console.log(seen.join(' '));
  },

  // args = a job id. The job reads failed from the first call on.
  // One statement through Flight SQL as no tenant.
  async statement(port) {
    await p.doPut(p.connect(port), [{
      flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: args[0] })) }]);
  },

  // args = a CSV file (id, body). Starts a lexical build of it as tenant A
  // and, once its job's status names the table being written, prints
  // "midway <job> <table>" and exits with the build still running.
  async inline_job_midway(port) {
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    await call(c.catalog, 'AddSource', { source_id: 'big', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: args[0], format: 'FILE_FORMAT_CSV' } }, a);
    call(c.pipeline, 'BuildLexicalIndex', { source_id: 'big', columns: ['body'], key_column: 'id' },
      a).catch(() => {});
    for (;;) {
      for (const j of (await call(c.job, 'ListJobs', {}, a)).reply.jobs) {
        const st = (await call(c.job, 'JobStatus', { job_id: j.job_id }, a)).reply;
        assert.strictEqual(st.status, 'running', `the build ended before it was seen: ${st.error}`);
        if (st.table && st.table.table) {
          console.log(`midway ${j.job_id} ${st.table.table}`);
          process.exit(0);
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  },

  // args = job id, its table: the job failed and its status still names
  // the table.
  async inline_job_reaped(port) {
    const [job, table] = args;
    const c = clients(port);
    const a = metadata({ 'tavro-session-id': await openSession(c, TENANT_A) });
    const st = (await call(c.job, 'JobStatus', { job_id: job }, a)).reply;
    assert.deepStrictEqual([st.status, st.error, st.table && st.table.table],
      ['failed', 'inline executor died', table]);
  },

  async inline_job_settled(port) {
    const c = clients(port);
    const status = (await call(c.job, 'JobStatus', { job_id: args[0] })).reply;
    assert.deepStrictEqual([status.status, status.error], ['failed', 'inline executor died']);
  },
};

// Other clients of the services share these helpers.
if (require.main === module) p.main(cases);
else module.exports = { clients, call, refused, statusOf, tavroDetail, openSession, batchRows,
  metadata, definition: v1.embedding, TENANT_A, TENANT_B };
