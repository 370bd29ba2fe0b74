// Talks HTTP/1.1 to the main port of a running server with Node's own http
// and net modules, clients independent of the server's code, and prints one
// JSON line per case.
// Usage: node front_client.js <port> <case>
//   preflight  a CORS preflight, then a gRPC-Web call that names an origin
//   keepalive  two gRPC-Web calls through a keep-alive agent of one socket
//   idle       one call on a raw socket, then how long until the server closes it
//   timeout    a gRPC-Web call whose grpc-timeout passes before its body is whole
'use strict';
const http = require('http');
const net = require('net');

const [portText, testCase] = process.argv.slice(2);
const port = Number(portText);
const infoPath = '/tavro.v1.catalog.CatalogService/GetServerInfo';
// One empty message in the gRPC-Web framing.
const emptyCall = Buffer.from([0, 0, 0, 0, 0]);

// The gRPC-Web body's frames: messages and the trailers' lines.
function frames(body) {
  const out = {messages: 0, trailers: {}};
  for (let at = 0; at + 5 <= body.length;) {
    const flag = body[at];
    const len = body.readUInt32BE(at + 1);
    const payload = body.subarray(at + 5, at + 5 + len);
    at += 5 + len;
    if (flag & 0x80) {
      for (const line of payload.toString('latin1').split('\r\n')) {
        const colon = line.indexOf(':');
        if (colon > 0) out.trailers[line.slice(0, colon)] = line.slice(colon + 1);
      }
    } else {
      out.messages++;
    }
  }
  return out;
}

function accessControl(headers) {
  return Object.keys(headers).filter((h) => h.startsWith('access-control-'));
}

function request(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, ...options}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({res, req, body: Buffer.concat(chunks)}));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Resolves once the server has closed the socket, or after `ms`, when the
// client closes it itself and says so.
function closedWithin(socket, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      console.log(JSON.stringify({error: `the server kept the connection open for ${ms} ms`}));
      process.exit(1);
    }, ms);
    socket.on('close', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

const webHeaders = (extra) => ({'content-type': 'application/grpc-web+proto', ...extra});

const cases = {
  async preflight() {
    const pre = await request({
      method: 'OPTIONS', path: infoPath, agent: false,
      headers: {
        'origin': 'http://elsewhere.example',
        'access-control-request-method': 'POST',
        'access-control-request-headers': 'content-type,x-grpc-web',
      },
    });
    const call = await request(
        {method: 'POST', path: infoPath, agent: false,
         headers: webHeaders({'origin': 'http://elsewhere.example'})},
        emptyCall);
    const f = frames(call.body);
    console.log(JSON.stringify({
      preflight_status: pre.res.statusCode, preflight_body: pre.body.length,
      preflight_access: accessControl(pre.res.headers),
      call_status: call.res.statusCode, call_grpc_status: f.trailers['grpc-status'],
      call_messages: f.messages, call_access: accessControl(call.res.headers),
    }));
  },
  async keepalive() {
    const agent = new http.Agent({keepAlive: true, maxSockets: 1});
    const seen = [];
    for (let i = 0; i < 2; i++) {
      const r = await request({method: 'POST', path: infoPath, agent, headers: webHeaders()},
                              emptyCall);
      const f = frames(r.body);
      seen.push({status: r.res.statusCode, grpc_status: f.trailers['grpc-status'],
                 messages: f.messages, local_port: r.req.socket.localPort,
                 reused: r.req.reusedSocket});
    }
    agent.destroy();
    console.log(JSON.stringify({calls: seen}));
  },
  async idle() {
    const body = emptyCall;
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let answeredAt = 0;
    socket.on('connect', () => {
      socket.write(`POST ${infoPath} HTTP/1.1\r\nhost: front\r\n` +
                   `content-type: application/grpc-web+proto\r\ncontent-length: ${body.length}\r\n\r\n`);
      socket.write(body);
    });
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      const end = data.indexOf('\r\n\r\n');
      if (end < 0 || answeredAt) return;
      const head = data.subarray(0, end).toString('latin1');
      const m = /content-length: (\d+)/i.exec(head);
      const whole = m ? data.length >= end + 4 + Number(m[1])
        : /transfer-encoding: chunked/i.test(head) && data.subarray(end).includes('\r\n0\r\n\r\n');
      if (whole) answeredAt = Date.now();
    });
    await closedWithin(socket, 20000);
    console.log(JSON.stringify({
      answered: answeredAt > 0, closed_after_ms: answeredAt ? Date.now() - answeredAt : -1,
      head: data.subarray(0, Math.max(0, data.indexOf('\r\n\r\n'))).toString('latin1'),
    }));
  },
  async timeout() {
    // The head and part of the body; the rest never comes, so the call's
    // 300 ms pass first.
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let sentAt = 0;
    socket.on('connect', () => {
      socket.write(`POST ${infoPath} HTTP/1.1\r\nhost: front\r\ngrpc-timeout: 300m\r\n` +
                   `content-type: application/grpc-web+proto\r\ncontent-length: 5\r\n\r\n`);
      socket.write(emptyCall.subarray(0, 2));
      sentAt = Date.now();
    });
    let answeredAt = 0;
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (!answeredAt && data.indexOf('\r\n\r\n') >= 0) answeredAt = Date.now();
    });
    await closedWithin(socket, 20000);
    const end = data.indexOf('\r\n\r\n');
    const lines = data.subarray(0, Math.max(0, end)).toString('latin1').split('\r\n');
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    console.log(JSON.stringify({
      status_line: lines[0], content_type: headers['content-type'],
      grpc_status: headers['grpc-status'], grpc_message: headers['grpc-message'],
      body: end < 0 ? -1 : data.length - end - 4,
      answered_after_ms: answeredAt ? answeredAt - sentAt : -1,
    }));
  },
};

cases[testCase]().catch((e) => {
  console.log(JSON.stringify({error: String(e)}));
  process.exit(1);
});
