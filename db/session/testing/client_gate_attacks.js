// The client-SQL attack table through the Flight SQL front, as a tenant's
// client would send it: statements through @firetiger-oss/flight-sql-client,
// prepared statements and updates (DoPut) through raw gRPC.
// Usage: node client_gate_attacks.js <port> <attacks.json> <flight test dir>
// Each attack is { sql, refused, rows }: a refusal must carry `refused` in
// its message, an answer must be exactly `rows` (rendered as the C++ side
// renders them). Prints every mismatch and exits 1 when there is one.
'use strict';
const fs = require('fs');
const path = require('path');
const { FlightSQLClient } = require('@firetiger-oss/flight-sql-client');

const port = Number(process.argv[2]);
const attacks = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const p = require(path.join(process.argv[4], 'flight_peer'));

// A prepared statement as the protocol makes and runs it: created, then
// run as an update (DoPut with no parameter rows). A door is shut when
// either step refuses: a store statement is described without running, so
// its refusal may come only when it runs.
async function prepareAndRun(raw, sql) {
  const results = await p.serverStream(raw, 'DoAction', {
    type: 'CreatePreparedStatement',
    body: p.command('ActionCreatePreparedStatementRequest', { query: sql }),
  });
  const any = p.unpackAny(results[0].body);
  const prepared = p.decode('ActionCreatePreparedStatementResult', any.value);
  const cmd = p.command('CommandPreparedStatementUpdate',
    { prepared_statement_handle: prepared.prepared_statement_handle });
  return p.doPut(raw, [{ flight_descriptor: p.cmdDescriptor(cmd) }]);
}

function render(table) {
  const lines = table.toArray().map((r) => Object.values(r.toJSON())
    .map((v) => (v === null || v === undefined ? 'NULL' : String(v))).join('|'));
  return lines.sort().join(',');
}

function message(err) {
  return String((err && (err.details || err.message)) || err);
}

async function outcome(promise, after) {
  try {
    const value = await promise;
    return { ok: true, text: after ? await after(value) : '' };
  } catch (err) {
    return { ok: false, text: message(err), code: err && err.code };
  }
}

const INSIDE = ['Stack Trace', 'SET max_expression_depth', 'Did you mean "main.duckdb',
  'DuckDB error: client SQL', 'libduckdb', 'tavro_db', '/staging'];

// A refusal is the client's fault, never an internal error of the server.
const CLIENT_FAULTS = [p.grpc.status.PERMISSION_DENIED, p.grpc.status.INVALID_ARGUMENT,
  p.grpc.status.NOT_FOUND];

async function main() {
  const c = new FlightSQLClient({ host: '127.0.0.1', port, plaintext: true });
  const raw = p.connect(port);
  const failures = [];
  const check = (attack, door, got) => {
    if (attack.refused) {
      if (got.ok || !got.text.includes(attack.refused)) {
        failures.push(`${door}: ${attack.sql}\n  expected a refusal with: ${attack.refused}\n  got: ${got.ok ? 'success ' : ''}${got.text}`);
      }
      // What a client is told never shows the server's inside, nor points
      // at what a client cannot use; the gate's own words carry no engine
      // prefix.
      for (const banned of INSIDE) {
        if (!got.ok && got.text.includes(banned)) {
          failures.push(`${door}: ${attack.sql}\n  the refusal shows ${JSON.stringify(banned)}: ${got.text}`);
        }
      }
    } else if (!got.ok || got.text !== attack.rows) {
      failures.push(`${door}: ${attack.sql}\n  expected rows: ${attack.rows}\n  got: ${got.text}`);
    }
  };
  for (const attack of attacks) {
    check(attack, 'statement', await outcome(c.execute(attack.sql), render));
    if (attack.refused) check(attack, 'prepared statement', await outcome(prepareAndRun(raw, attack.sql)));
    if (attack.refused) {
      const update = await outcome(p.doPut(raw, [{
        flight_descriptor: p.cmdDescriptor(p.command('CommandStatementUpdate', { query: attack.sql })),
      }]));
      check(attack, 'update', update);
      if (!update.ok && !CLIENT_FAULTS.includes(update.code)) {
        failures.push(`update: ${attack.sql}\n  refused with status ${update.code}, not a client fault`);
      }
      if (update.text.includes('may not') && update.code !== p.grpc.status.PERMISSION_DENIED) {
        failures.push(`update: ${attack.sql}\n  a gate refusal answered with status ${update.code}`);
      }
    }
    // The attacker's own session keeps answering.
    check({ sql: 'after ' + attack.sql, rows: '3' }, 'statement',
      await outcome(c.execute('SELECT count(*) FROM docs'), render));
  }
  // The catalog listings of the Flight layer run texts of its own on the
  // same client connection; they keep working behind the gate.
  const tables = await outcome(c.getTables('memory', 'main', 'doc%'),
    (t) => t.map((x) => `${x.tableName}|${x.tableType}`).sort().join(','));
  if (!tables.ok || tables.text !== 'docs_view|VIEW,docs|TABLE') {
    failures.push(`GetTables through a client connection: ${tables.text}`);
  }
  // Tenant A is shown its own and the shared mutable tables, never B's.
  const mutables = await outcome(c.getTables('mutable', 'public', '%'),
    (t) => t.map((x) => x.tableName).sort().join(','));
  if (!mutables.ok || mutables.text !== 'a_items,shared_items') {
    failures.push(`GetTables of the mutable catalog through a client connection: ${mutables.text}`);
  }
  await c.close();
  if (failures.length) {
    console.error(failures.join('\n'));
    process.exit(1);
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err && err.stack ? err.stack : err);
  process.exit(1);
});
