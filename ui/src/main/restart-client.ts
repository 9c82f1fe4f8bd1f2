// Asks the process facility to start the program again; loaded on demand after an install.
import { processControl } from '../bridge';

export function relaunch(): Promise<void> {
  return processControl.relaunch();
}
