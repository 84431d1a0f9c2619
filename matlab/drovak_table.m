function t = drovak_table(history)
%DROVAK_TABLE A history as a long table: one row per slot and period.
%   T = DROVAK_TABLE(HISTORY) takes the N x F x (T+1) result of
%   DROVAK_SIMULATE (F the fields of DROVAK_FIELDS; an N x F matrix counts
%   as one slice) and returns its N*(T+1) rows in slot order, each slot's
%   periods together: in MATLAB a table, in Octave (which has no tables) a
%   struct with one N*(T+1) x 1 column per variable. The variables:
%     slot       the slot, 1..N
%     agent_id   the agent's identifier (0 for a slot without an agent)
%     period     1..T+1: the row of period p holds slice p, the agent at
%                the start of period p and what happened during it; period
%                T+1 is the final panel, after period T
%     then each further field of DROVAK_FIELDS in field order but period,
%   which the period variable says: for every history DROVAK_SIMULATE
%   returns, the period field holds p in periods 1..T and 0 in the final
%   slice. A history whose period field says otherwise keeps it as the
%   variable period_field.
%   A field is int64 when every one of its values is a whole number int64
%   holds and none is -0.0 (whose sign an integer would lose), else double:
%   so double(T.state) etc. give the history's values bit for bit. In MATLAB
%   the table's VariableDescriptions hold the fields' meanings and its
%   UserData the states (DROVAK_STATES).
%
%   Example:
%     h = drovak_simulate(drovak_example_model('N', 100, 'T', 5));
%     t = drovak_table(h);
%     sum(t.state == 0 & t.period == 6)   % idle agents at the end
%
%   See also DROVAK_SIMULATE, DROVAK_FIELDS, DROVAK_STATES, DROVAK_SUMMARY.

  fields = drovak_fields();
  if ~isnumeric(history) || ~isreal(history) || ndims(history) > 3 || ...
     size(history, 2) ~= numel(fields)
    error('drovak:table:history', ...
          'drovak_table: the history must be a real N x %d x (T+1) array', ...
          numel(fields));
  end
  history = double(history);
  N = size(history, 1);
  slices = size(history, 3);
  % Rows slot by slot: a field's N x (T+1) values transposed, then stacked.
  column = @(x) reshape(x.', [], 1);
  [period_of_row, slot_of_row] = ndgrid(1:slices, 1:N);
  cols = struct();
  cols.slot = int64(reshape(slot_of_row, [], 1));
  names = {'slot'};
  descriptions = {'the slot, 1..N'};
  stamp = [1:slices - 1, 0];
  for k = 1:numel(fields)
    x = reshape(history(:, fields(k).number, :), N, slices);
    name = fields(k).name;
    if strcmp(name, 'period')
      if isequal(typecast(reshape(x, [], 1), 'uint64'), ...
                 typecast(reshape(repmat(stamp, N, 1), [], 1), 'uint64'))
        continue;
      end
      name = 'period_field';
    end
    cols.(name) = exact(column(x));
    names{end + 1} = name; %#ok<AGROW>
    descriptions{end + 1} = fields(k).meaning; %#ok<AGROW>
    if k == 1
      cols.period = int64(reshape(period_of_row, [], 1));
      names{end + 1} = 'period'; %#ok<AGROW>
      descriptions{end + 1} = ...
        'the period, 1..T+1 (T+1: the final panel, after period T)'; %#ok<AGROW>
    end
  end
  cols = orderfields(cols, names);
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    t = cols;
  else
    t = struct2table(cols);
    t.Properties.VariableDescriptions = descriptions;
    t.Properties.UserData = struct('states', drovak_states());
  end
end

function y = exact(x)
% x as int64 when every value is a whole number int64 holds and none is
% -0.0, else x. NaN fails x == fix(x); infinities fail the bounds.
  whole = x == fix(x) & x >= -2^63 & x < 2^63;
  negative_zero = x == 0 & 1 ./ x < 0;
  if all(whole) && ~any(negative_zero)
    y = int64(x);
  else
    y = x;
  end
end
