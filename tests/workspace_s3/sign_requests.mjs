// Prints smithy's Authorization value of each request of the JSON array given
// as the first argument, one a line.
import { smithyAuthorization } from "./sigv4_oracle.mjs";

const requests = JSON.parse(process.argv[2]);
for (const request of requests) process.stdout.write((await smithyAuthorization(request)) + "\n");
