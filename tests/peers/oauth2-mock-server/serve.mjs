// Starts the OAuth 2 mock authorization server on 127.0.0.1 (a free port)
// and prints "port <n>" once it listens; runs until it is killed.
import { OAuth2Server } from 'oauth2-mock-server';

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
await server.start(0, '127.0.0.1');
process.stdout.write(`port ${server.address().port}\n`);
