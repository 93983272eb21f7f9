import { f1 } from "./chunk-Ef56Gh78.js";
document.getElementById("root").textContent = String(f1(1, 2));
