function t = drovak_tabulate(model, tables, varargin)
%DROVAK_TABULATE Tables of one panel simulation, without its history.
%   T = DROVAK_TABULATE(MODEL, TABLES) runs the model as DROVAK_SIMULATE
%   does and returns the tables TABLES asks for instead of the history: the
%   engine counts (or sums) while the panel runs, so no history is made and
%   the memory needed does not grow with the periods.
%   T = DROVAK_TABULATE(MODEL, TABLES, 'seed', SEED, 'stream', STREAM,
%   'threads', P) takes the options of DROVAK_SIMULATE, with the same
%   meaning. The tables do not depend on P.
%
%   TABLES is a scalar struct with one field per table, its name: a cell
%   array of key names counts the slot-periods in each cell; a struct with
%   'keys' (a cell array of key names) and 'sum' ('track_value') sums
%   track_value over them instead:
%     tables = struct('shares', {{'period', 'state'}}, ...
%                     'value', struct('keys', {{'period', 'state'}}, ...
%                                     'sum', 'track_value'));
%   (A cell array as a value of struct() needs double braces.)
%
%   Keys, for each slot and period t:
%     period       t, at index t
%     state        the state at the start of period t (slice t): codes 0..4
%                  at index code + 1, index 6 for a slot with no agent (any
%                  other code, or an all-zero record)
%     next_state   the same at the end of period t (slice t + 1)
%     exited       index 2 when the slot holds another agent_id at the end
%                  of period t, else 1
%     level_a, level_b
%                  the agent's level on track 1 / 2 at the start of period
%                  t, 1..n_levels at index value
%     site         its site, 0..n_sites at index value + 1
%     group        its group, 1..n_groups at index value
%     joined       the period's record, 0 or 1, at index value + 1
%     track_tried  the period's record, 0, 1 or 2, at index value + 1
%   A slot with no agent counts only in tables whose keys are among period,
%   state, next_state and exited. A level, site or group (or joined,
%   track_tried) of an agent outside its values, after truncation toward
%   zero, is refused.
%
%   T is a struct with one field per table, in the order of TABLES: an
%   array with one dimension per key, in the order given, of the key's
%   extent (n_periods, 6, 6, 2, n_levels, n_levels, n_sites + 1, n_groups,
%   2, 3); a table of one key is a column, a table of no keys a scalar (the
%   total). Counts are int64, sums double, each the correctly rounded sum
%   of its terms.
%
%   Errors: as DROVAK_SIMULATE; drovak:tabulate for a request the engine
%   cannot run (a value that is no cell array of key names nor such a
%   struct, an unknown key, a key repeated within a table, a table too large
%   to address), naming the table and key, and for an agent's key outside
%   its values, naming the table, key, period and slot.
%
%   Example:
%     model = drovak_example_model('N', 1000, 'T', 10);
%     t = drovak_tabulate(model, struct('shares', {{'period', 'state'}}));
%     size(t.shares)                          % 10 x 6
%     shares = double(t.shares) ./ sum(double(t.shares), 2);
%
%   See also DROVAK_SIMULATE, DROVAK_SUMMARY, DROVAK_STATES.

  if nargin < 2
    tables = [];   % refused by the entry, as any request that is no struct
  end
  o = simulation_options('drovak_tabulate', varargin);
  if ~isempty(o.threads)
    restore = thread_setting(o.threads); %#ok<NASGU>
  end
  % A model whose fields go to the module as they are is handed over in
  % one call (drovak_model_mex); any other is converted and checked here.
  [t, ready] = drovak_model_mex('tables', model, o.seed, o.stream, tables);
  if ready
    return;
  end
  [inputs, seeded] = model_inputs('drovak_tabulate', model, o);
  if seeded
    t = drovak_tabulate_mex_seeded(inputs{:}, tables);
  else
    t = drovak_tabulate_mex(inputs{:}, tables);
  end
end

% Tests (Octave: test drovak_tabulate, pkg test drovak).
%!function model = small_model(varargin)
%!  model = drovak_example_model('N', 200, 'T', 8, 'L', 3, 'S', 4, 'G', 2, ...
%!                               'seed', 3, varargin{:});
%!endfunction

%!test
%! % The tables of a run are those of its history.
%! model = small_model();
%! h = drovak_simulate(model, 'threads', 1);
%! tables = struct('shares', {{'period', 'state'}}, 'total', {{}}, ...
%!                 'value', struct('keys', {{'period'}}, 'sum', 'track_value'));
%! t = drovak_tabulate(model, tables, 'threads', 3);
%! assert(fieldnames(t), {'shares'; 'total'; 'value'});
%! assert(class(t.shares), 'int64');
%! assert(size(t.shares), [8, 6]);
%! assert(all(sum(t.shares, 2) == 200));
%! assert(t.total, int64(1600));
%! assert(size(t.value), [8, 1]);
%! [~, f] = drovak_fields();
%! states = squeeze(h(:, f.state, 1:8));   % the start of each period
%! assert(double(t.shares(:, 1)), sum(states == 0, 1)');

%!test
%! % A seeded run: the tables of the same seed's history.
%! seeded = small_model('draws', false);
%! h = drovak_simulate(seeded, 'seed', 11, 'stream', 2);
%! t = drovak_tabulate(seeded, struct('s', {{'period', 'state'}}), 'seed', 11, ...
%!                     'stream', 2);
%! [~, f] = drovak_fields();
%! assert(double(t.s(:, 2)), sum(squeeze(h(:, f.state, 1:8)) == 1, 1)');

%!test
%! % Refusals name the table and the key.
%! model = small_model();
%! cases = {
%!   struct('a', {{'stat'}}), 'drovak:tabulate', 'unknown key ''stat'''
%!   struct('a', {{'state', 'state'}}), 'drovak:tabulate', 'key ''state'' twice'
%!   struct('a', 'state'), 'drovak:tabulate', 'table ''a'' must be a cell array'
%!   {'period'}, 'drovak:tabulate', 'must be the tables'
%! };
%! for k = 1:rows(cases)
%!   err = [];
%!   try
%!     drovak_tabulate(model, cases{k, 1});
%!   catch err
%!   end
%!   assert(~isempty(err), 'case %d: no error', k);
%!   assert(err.identifier, cases{k, 2});
%!   assert(~isempty(strfind(err.message, cases{k, 3})), ...
%!          'case %d: the message is "%s"', k, err.message);
%! end
