// ToolStep: one tool call of the agent, running, done or failed.
import { Check, LoaderCircle, X } from 'lucide-react';
import type { ToolStepState } from '../stores/chatStore';
import { toolLabel } from './conversation';

export function ToolStep({ step }: { step: ToolStepState }) {
  const running = step.status === 'running';
  return (
    <div className="flex items-center gap-2 py-0.5 text-[12px] ov-text-muted" data-tool={step.toolName} data-status={step.status}>
      {running ? (
        <LoaderCircle size={12} className="animate-spin" />
      ) : step.status === 'done' ? (
        <Check size={12} className="text-success" />
      ) : (
        <X size={12} className="text-error" />
      )}
      <span>
        {toolLabel(step.toolName, step.target)}
        {running ? '...' : ''}
      </span>
    </div>
  );
}
