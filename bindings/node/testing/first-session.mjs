// A first session from an installed copy of the package: an ES module importing 'kestrow' by
// name, against an endpoint of its own on loopback.
import http from 'node:http';
import { Client, ConnectFailed } from 'kestrow';

const server = http.createServer((request, response) => {
  request.resume();
  request.on('end', () => response.end('{"Status": "OK"}'));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const client = new Client(`http://127.0.0.1:${server.address().port}/admin`, { password: 'pw' });
const reply = await client.ping();
if (reply.Status !== 'OK') throw new Error(`unexpected reply ${JSON.stringify(reply)}`);
await client.close();
server.close();
const refused = new Client('http://127.0.0.1:1/');
const error = await refused.ping().catch((e) => e);
await refused.close();
if (!(error instanceof ConnectFailed)) throw new Error(`expected ConnectFailed, got ${error}`);
console.log('first session: ok');
