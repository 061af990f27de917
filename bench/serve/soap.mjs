// SOAP 1.2 requests to the bridge's ONVIF front, signed with a WS-Security UsernameToken as
// ONVIF clients sign them (a password digest over a fresh nonce and the time), and sent on a
// connection of a chosen loopback address.
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';

const WSSE = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd';
const WSU = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd';
const DIGEST = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest';
const PTZ = 'http://www.onvif.org/ver20/ptz/wsdl';

export const PTZ_PATH = '/onvif/ptz_service';

function usernameToken(user, password) {
  const nonce = randomBytes(16);
  const created = new Date().toISOString();
  const digest = createHash('sha1')
    .update(Buffer.concat([nonce, Buffer.from(created), Buffer.from(password)])).digest('base64');
  return `<Security xmlns="${WSSE}"><UsernameToken><Username>${user}</Username>` +
    `<Password Type="${DIGEST}">${digest}</Password><Nonce>${nonce.toString('base64')}</Nonce>` +
    `<Created xmlns="${WSU}">${created}</Created></UsernameToken></Security>`;
}

// credentials: { user, password }, or null for an unsigned request.
export function envelope(operation, credentials) {
  const header = credentials ? `<s:Header>${usernameToken(credentials.user, credentials.password)}</s:Header>` : '';
  return `<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">` +
    `${header}<s:Body>${operation}</s:Body></s:Envelope>`;
}

export const getStatus = (profile) => `<GetStatus xmlns="${PTZ}"><ProfileToken>${profile}</ProfileToken></GetStatus>`;
export const stop = (profile) =>
  `<Stop xmlns="${PTZ}"><ProfileToken>${profile}</ProfileToken><PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>`;

// One request; resolves with { status, body } or { status: 0, error }.
export function post(port, path, body, { agent = false, localAddress, headers = {}, timeout = 30000 } = {}) {
  return new Promise((done) => {
    const request = http.request({
      host: '127.0.0.1', port, path, method: 'POST', agent, localAddress,
      headers: { 'Content-Type': headers['Content-Type'] || 'application/soap+xml; charset=utf-8',
        'Content-Length': Buffer.byteLength(body), ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => done({ status: response.statusCode, body: Buffer.concat(chunks).toString() }));
      response.on('error', (error) => done({ status: 0, error: error.message }));
    });
    request.setTimeout(timeout, () => request.destroy(new Error('timed out')));
    request.on('error', (error) => done({ status: 0, error: error.message }));
    request.end(body);
  });
}
