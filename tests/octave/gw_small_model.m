function a = gw_small_model(N, T, L, S, G)
%GW_SMALL_MODEL The 47 arguments of a small, quiet drovak_mex call.
%   A = GW_SMALL_MODEL(N, T, L, S, G) returns a 1x47 cell array, in argument
%   order, for N slots, T periods, L levels, S sites and G groups: every slot
%   holds an idle agent (identifier = slot, levels 1, group 1, no site);
%   every draw is 0.5; nobody exits, drops out, advances or regroups (those
%   probabilities are 0); weights and site_cdf rows are uniform and end at
%   exactly 1 (S and G powers of two keep the sums exact); every table is 0.
%   So each idle agent tries track 2 (rule0_track 0), is offered nothing
%   (chance 0 is not above 0.5) and stays idle with track_tried 2.
%
%   init_history is N x 10 x (T+1), its slices after the first all 0.

  a = cell(1, 47);
  init = zeros(N, 10, T + 1);
  init(:, 1, 1) = (1:N)';   % agent_id
  init(:, 3, 1) = 1;        % level_a
  init(:, 4, 1) = 1;        % level_b
  init(:, 8, 1) = 1;        % group
  a{1} = init;
  a{2} = int32(N);
  a{3} = int32(T);
  a{4} = int32(min(T, 1));  % regime_end
  a{5} = int32(L);
  a{6} = int32(S);
  a{7} = int32(G);
  for k = 8:15              % u_exit .. u_group
    a{k} = 0.5 * ones(N, T);
  end
  a{16} = ones(S, 1) / S;   % site_weights
  a{17} = ones(G, 1) / G;   % group_weights
  a{18} = 0;                % p_exit
  a{19} = 0;                % p_level
  a{20} = 0;                % p_regroup
  a{21} = [0 0];            % p_drop
  a{22} = repmat((1:S) / S, S, 1);   % site_cdf, cumulative rows
  a{23} = zeros(L, L, S, 2);         % value_t1
  a{24} = zeros(L, L, S, 2);         % value_t2
  a{25} = zeros(L, L, G, T);         % chance0_t2
  a{26} = zeros(L, L, G, T);         % chance0_t1
  for k = 27:30                      % chance3_t1 .. chance4_t1
    a{k} = zeros(L, L, S, G, T);
  end
  a{31} = zeros(L, L, G, T, 'int32');  % rule0_track
  for k = 32:47                        % accept, admit and rule tables
    a{k} = zeros(L, L, S, G, T, 'int32');
  end
  for k = [41 43 45 47]                % the open states' acceptance tables
    a{k} = zeros(L, L, S, G, S, T, 'int32');
  end
end
