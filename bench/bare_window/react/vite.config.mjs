// Builds the React page with the front end's own packages and Vite, minified as the front end is.
import { fileURLToPath } from "node:url";

const webModules = fileURLToPath(new URL("../../../web/node_modules/", import.meta.url));

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "./",
  logLevel: "warn",
  resolve: { alias: { "react-dom/client": `${webModules}react-dom/client.js`, react: `${webModules}react/index.js` } },
  build: { emptyOutDir: true, modulePreload: false },
};
