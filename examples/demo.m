% drovak demo: builds the example model of 100,000 agents over 40 periods,
% simulates it, prints agents per state at the start and at the end,
% entrants and the time taken, plots the states and entrants to a PNG
% whose path it prints, and shows the first rows of the history as a long
% table (drovak_table).
%
% `make demo` runs it under octave-cli. From MATLAB or Octave, put the
% directory of the built module (build/gateway/oct, which holds the .m files
% as well) on the path, or load the package (pkg load drovak), and run this
% script. The PNG
% goes to the folder in DROVAK_DEMO_OUTPUT, else to the current folder.

demo_n = 100000;
demo_t = 40;
fprintf('drovak demo: %d agents, %d periods, 8 levels, 16 sites, 4 groups\n', ...
        demo_n, demo_t);

tic;
demo_model = drovak_example_model('N', demo_n, 'T', demo_t, 'L', 8, ...
                                  'S', 16, 'G', 4, 'seed', 1);
demo_build_time = toc;
tic;
demo_history = drovak_simulate(demo_model);
demo_run_time = toc;
demo_summary = drovak_summary(demo_history);

fprintf('\n%-16s %14s %14s\n', 'state', 'period 1 start', ...
        sprintf('period %d end', demo_t));
for demo_k = 1:numel(demo_summary.state_names)
  demo_name = demo_summary.state_names{demo_k};
  fprintf('%-16s %14d %14d\n', sprintf('%d %s', demo_k - 1, ...
                                        demo_summary.state_labels{demo_k}), ...
          demo_summary.by_state.(demo_name)(1), ...
          demo_summary.by_state.(demo_name)(end));
end
fprintf('%-16s %14d %14d\n', 'no agent', demo_summary.empty(1), ...
        demo_summary.empty(end));
fprintf('\nentrants: %d in all, %d to %d per period\n', ...
        sum(demo_summary.entrants), min(demo_summary.entrants), ...
        max(demo_summary.entrants));
fprintf('time: %.2f s to build the model, %.2f s to simulate\n', ...
        demo_build_time, demo_run_time);

demo_dir = getenv('DROVAK_DEMO_OUTPUT');
if isempty(demo_dir)
  demo_dir = pwd;
end
demo_file = drovak_plot_states(demo_history, 'title', 'drovak demo', ...
                               'file', fullfile(demo_dir, 'drovak_demo_states.png'));
fprintf('plot: %s\n', demo_file);

% One row per slot and period: slot 1's agent over its first three periods.
demo_table = drovak_table(demo_history);
fprintf('\n%6s %9s %7s %6s %8s %5s\n', 'slot', 'agent_id', 'period', ...
        'state', 'level_a', 'site');
for demo_k = 1:3
  fprintf('%6d %9d %7d %6d %8d %5d\n', demo_table.slot(demo_k), ...
          demo_table.agent_id(demo_k), demo_table.period(demo_k), ...
          demo_table.state(demo_k), demo_table.level_a(demo_k), ...
          demo_table.site(demo_k));
end
