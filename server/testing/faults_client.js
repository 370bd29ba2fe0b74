// Calls a running tavro-server the way a careless or hostile client would,
// with @grpc/grpc-js and our own .proto files: statement texts far larger
// than any query needs, and sessions the server does not know.
// Usage: node faults_client.js <port> <case> [args...]
'use strict';
const path = require('path');
const protoLoader = require('@grpc/proto-loader');
const p = require(path.join(__dirname, '..', '..', 'platform', 'flight', 'test', 'flight_peer'));
const { grpc, arrow, assert } = p;
const S = grpc.status;
const args = process.argv.slice(4);

const protoDir = path.join(__dirname, '..', '..', 'wire', 'proto');
const v1 = grpc.loadPackageDefinition(protoLoader.loadSync(['tavro/v1/catalog.proto',
  'tavro/v1/pipeline.proto'], {
  keepCase: true, longs: String, enums: String, defaults: true, oneofs: true,
  includeDirs: [protoDir],
})).tavro.v1;

function catalog(port) {
  return new v1.catalog.CatalogService(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
}

function metadata(values) {
  const md = new grpc.Metadata();
  for (const [k, v] of Object.entries(values || {})) md.set(k, v);
  return md;
}

function call(client, method, request, md) {
  return new Promise((resolve, reject) => {
    let header = null;
    const c = client[method](request, md || new grpc.Metadata(), (err, reply) =>
      (err ? reject(err) : resolve({ reply, header })));
    c.on('metadata', (m) => { header = m; });
  });
}

function select(c, query) {
  return p.query(c, p.command('CommandStatementQuery', { query }));
}

function update(c, query) {
  return p.doPut(c, [{
    flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query })),
  }]);
}

// `SELECT count(*) FROM tavro.keep WHERE id IN (0, 1, ...)` of at least
// `bytes` bytes.
function inList(bytes) {
  const parts = ['SELECT count(*) FROM tavro.keep WHERE id IN (0'];
  let size = parts[0].length;
  for (let i = 1; size < bytes; ++i) {
    const item = `, ${i}`;
    parts.push(item);
    size += item.length;
  }
  parts.push(')');
  return parts.join('');
}

const TENANT_A = '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f';
const TENANT_B = '7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d';

async function openSession(cat, tenant) {
  const { header } = await call(cat, 'SetTenant', { tenant: { id: tenant } });
  return metadata({ 'tavro-session-id': header.get('tavro-session-id')[0] });
}

const unknownText = (id) => `session '${id}' is not known to this server ` +
  '(expired, or the server restarted): call SetTenant again';

const cases = {
  // Texts past the byte bound are refused before the engine parses them,
  // each within a second, and say where bulk data goes; a text within it
  // whose tree is past the node bound is refused before it is bound.
  async statement_size(port) {
    const c = p.connect(port);
    for (const bytes of [6.9e6, 14.9e6]) {
      const query = inList(bytes);
      const started = Date.now();
      const err = await p.expectStatus(select(c, query), S.INVALID_ARGUMENT,
        'server.limits.max_statement_bytes', `${query.length} bytes`);
      assert.ok(err.details.includes('ingest'), err.details);
      assert.ok(!err.details.includes('DuckDB'), err.details);
      const took = Date.now() - started;
      assert.ok(took < 1000, `${query.length} bytes refused after ${took} ms`);
      await p.expectStatus(update(c, `CREATE TABLE big AS ${query}`), S.INVALID_ARGUMENT,
        'server.limits.max_statement_bytes', 'CREATE TABLE AS');
    }
    const nodes = inList(500e3).replace('tavro.keep', 'range(10) t(id)');
    const err = await p.expectStatus(select(c, nodes), S.INVALID_ARGUMENT, 'parse nodes',
      `${nodes.length} bytes of IN list`);
    assert.ok(err.details.includes('ingest'), err.details);
    // A query of ordinary size still runs.
    const small = inList(2000).replace('tavro.keep', 'range(10) t(id)');
    const { table } = await select(c, small);
    assert.strictEqual(Number(table.getChildAt(0).get(0)), 10);
  },

  // What one tenant's calls may learn of another's names, and of the
  // server's own SQL, through refusals (args: the source data directory).
  async leaks(port) {
    const [data] = args;
    const cat = catalog(port);
    const a = await openSession(cat, TENANT_A);
    const b = await openSession(cat, TENANT_B);
    const none = new grpc.Metadata();
    const source = (id) => ({ source_id: id, source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'docs'), format: 'FILE_FORMAT_CSV' } });
    await call(cat, 'AddSource', source('a_plain'), a);
    // An id taken, by the caller or by another tenant: ALREADY_EXISTS, and
    // never whose.
    for (const [label, md] of [['A again', a], ['B', b], ['no session', none]]) {
      const err = await p.expectStatus(call(cat, 'AddSource', source('a_plain'), md),
        S.ALREADY_EXISTS, 'source `a_plain` already exists', label);
      assert.ok(!err.details.includes(TENANT_A), err.details);
    }
    // Ids are checked before anything is written.
    for (const [label, id, part] of [['NUL', 'x\u0000y', 'no control characters'],
      ['ESC', 'x\u001by', 'no control characters'],
      ['100,000 characters', 'x'.repeat(100000), 'longer than 256 bytes']]) {
      const err = await p.expectStatus(call(cat, 'AddSource', source(id), a), S.INVALID_ARGUMENT,
        part, `AddSource ${label}`);
      assert.ok(!err.details.includes('ATTACH'), err.details);
    }
    const listed = (await call(cat, 'ListSources', {}, a)).reply.sources.map((x) => x.source_id);
    assert.deepStrictEqual(listed, ['a_plain']);
    const long = 'x'.repeat(100000);
    const started = Date.now();
    for (const [method, request, field] of [
      ['RegisterChannel', { channel_id: long, columns: [{ name: 'c', data_type: 'Float32' }] },
        'channel_id'],
      ['RegisterTopic', { name: long }, 'name'],
      ['CreateMutableTable', { definition: { id: long } }, 'definition.id'],
    ]) {
      await p.expectStatus(call(cat, method, request, a), S.INVALID_ARGUMENT,
        `${field} is longer than 256 bytes`, method);
    }
    assert.ok(Date.now() - started < 5000, `long ids took ${Date.now() - started} ms`);

    // The engine's suggestions name no one's tables or sources.
    const flightA = p.connect(port, { 'tavro-session-id': a.get('tavro-session-id')[0] });
    await update(flightA, 'CREATE TABLE a_pri_table AS SELECT 1 AS x');
    // A reads its source, so that the engine holds its catalog, and keeps a
    // mutable table of its own.
    await select(flightA, 'SELECT count(*) FROM a_plain.public.docs');
    const schema = new arrow.Schema([new arrow.Field('k', new arrow.Int64(), false)]);
    await call(cat, 'CreateMutableTable', { definition: { id: 'a_private_items',
      schema: Buffer.from(arrow.tableToIPC(new arrow.Table(schema), 'stream')),
      primary_key: ['k'] } }, a);
    for (const [label, md] of [['B', { 'tavro-session-id': b.get('tavro-session-id')[0] }],
      ['no session', {}]]) {
      const c = p.connect(port, md);
      for (const query of ['SELECT * FROM tavro.a_pri', 'SELECT * FROM a_pri_tabl',
        'SELECT * FROM a_plai.public.docs', 'SELECT * FROM a_private_item',
        'SELECT * FROM mutable.a_private_item']) {
        const err = await select(c, query).then(() => null, (e) => e);
        assert.ok(err, `${label}: ${query} succeeded`);
        for (const secret of ['a_pri_table', 'a_plain', 'a_private_items', 'Did you mean'])
          assert.ok(!err.details.includes(secret), `${label}: ${query}: ${err.details}`);
      }
    }
    // A missing table is NOT_FOUND in our words on every road.
    for (const [label, run] of [['SELECT', () => select(flightA, 'SELECT * FROM nosuch')],
      ['INSERT', () => update(flightA, 'INSERT INTO nosuch VALUES (1)')],
      ['DROP', () => update(flightA, 'DROP TABLE nosuch')]]) {
      const err = await p.expectStatus(run(), S.NOT_FOUND, 'nosuch', label);
      assert.ok(!err.details.includes('DuckDB'), `${label}: ${err.details}`);
    }
    // Our own refusals carry no engine prefix.
    for (const query of ['SELECT 1; DROP TABLE a_pri_table', 'UPDATE a_pri_table SET nosuch = 1']) {
      const err = await update(flightA, query).then(() => null, (e) => e);
      assert.ok(err, `${query} succeeded`);
      assert.ok(!err.details.startsWith('DuckDB error'), `${query}: ${err.details}`);
      assert.notStrictEqual(err.code, S.INTERNAL, `${query}: ${err.details}`);
    }
  },

  // Codes and texts of our own where the backend or the engine would
  // answer its own (args: the source data directory).
  async codes(port) {
    const [data] = args;
    const cat = catalog(port);
    const pipeline = new v1.pipeline.PipelineService(`127.0.0.1:${port}`,
      grpc.credentials.createInsecure());
    const a = await openSession(cat, TENANT_A);
    const b = await openSession(cat, TENANT_B);
    const flight = (md) => p.connect(port, { 'tavro-session-id': md.get('tavro-session-id')[0] });
    const flightA = flight(a);
    const flightB = flight(b);

    // A key the caller's rows already hold, or that one statement gives
    // twice: ALREADY_EXISTS naming the key, never the backend's text.
    const schema = new arrow.Schema([new arrow.Field('k', new arrow.Int64(), false),
      new arrow.Field('v', new arrow.Utf8(), true)]);
    await call(cat, 'CreateMutableTable', { definition: { id: 'items',
      schema: Buffer.from(arrow.tableToIPC(new arrow.Table(schema), 'stream')),
      primary_key: ['k'] } }, a);
    await update(flightA, "INSERT INTO mutable.public.items VALUES (1, 'a'), (2, 'b')");
    for (const [query, key] of [["INSERT INTO mutable.public.items VALUES (3, 'c'), (2, 'x')", '(2)'],
      ["INSERT INTO mutable.public.items VALUES (5, 'c'), (5, 'x')", '(5)'],
      ['UPDATE mutable.public.items SET k = 1 WHERE k = 2', '(1)']]) {
      const err = await p.expectStatus(update(flightA, query), S.ALREADY_EXISTS,
        `mutable table items: a row with key ${key} already exists`, query);
      assert.ok(!/UNIQUE|constraint|duplicate key/i.test(err.details), err.details);
    }
    const { table } = await select(flightA, 'SELECT k FROM mutable.public.items ORDER BY k');
    assert.deepStrictEqual(table.toArray().map((r) => Number(r.toJSON().k)), [1, 2]);

    // The engine's suggestions never reach a client, whatever they name.
    for (const query of ['SELECT 1::INTEGR', 'SELECT * FROM mutable.public.item', 'SELECT * FROM tavro.itemz']) {
      const err = await select(flightB, query).then(() => null, (e) => e);
      assert.ok(err, `${query} succeeded`);
      assert.ok(!err.details.includes('Did you mean') && !err.details.includes('items'),
        `${query}: ${err.details}`);
    }

    // A source removed with its lexical index leaves nothing for a
    // reconcile pass to call an orphan.
    await call(cat, 'AddSource', { source_id: 'docs', source_kind: 'SOURCE_KIND_FILE',
      connection: { url: path.join(data, 'docs'), format: 'FILE_FORMAT_CSV' } }, a);
    const built = (await call(pipeline, 'BuildLexicalIndex',
      { source_id: 'docs', columns: ['body'], key_column: 'id' }, a)).reply;
    assert.strictEqual(built.status, 'ready');
    const before = (await call(cat, 'Reconcile', { grace_secs: 0 }, a)).reply;
    assert.deepStrictEqual(before.orphans, []);
    await call(cat, 'RemoveSource', { source_id: 'docs' }, a);
    const after = (await call(cat, 'Reconcile', { grace_secs: 0 }, a)).reply;
    assert.deepStrictEqual([after.orphans, after.table_findings], [[], []]);
  },

  // Opens a session bound to no tenant and prints its id.
  async open_session(port) {
    const { header } = await call(catalog(port), 'SetTenant', { tenant: { id: '' } });
    console.log(header.get('tavro-session-id')[0]);
  },

  // Every call naming the given session (one the server does not know) is
  // refused with the same answer; nothing it sends is run sessionless.
  async unknown_session(port) {
    const id = args[0];
    const md = metadata({ 'tavro-session-id': id });
    const cat = catalog(port);
    await p.expectStatus(call(cat, 'GetTenant', {}, md), S.UNAUTHENTICATED, unknownText(id),
      'GetTenant');
    await p.expectStatus(call(cat, 'SetTenant', { tenant: { id: '' } }, md), S.UNAUTHENTICATED,
      unknownText(id), 'SetTenant');
    await p.expectStatus(call(cat, 'ListSources', {}, md), S.UNAUTHENTICATED, unknownText(id),
      'ListSources');
    const stale = p.connect(port, { 'tavro-session-id': id });
    await p.expectStatus(update(stale, 'CREATE TABLE stale_write AS SELECT 1 AS x'),
      S.UNAUTHENTICATED, unknownText(id), 'CREATE TABLE AS');
    await p.expectStatus(select(stale, 'SELECT 1'), S.UNAUTHENTICATED, unknownText(id),
      'SELECT');
    // Without the header the call is sessionless, and the stale write never
    // reached the shared scope.
    const shared = p.connect(port);
    const { table } = await select(shared, 'SHOW TABLES');
    const names = table.toArray().map((r) => r.toJSON().name);
    assert.ok(!names.includes('stale_write'), names.join(','));
    await call(cat, 'GetServerInfo', {});
  },
};

p.main(cases);
