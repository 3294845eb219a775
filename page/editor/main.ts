import { startPage } from "./startup";

startPage();
