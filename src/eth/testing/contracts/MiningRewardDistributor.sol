// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {Ownable} from "@openzeppelin/contracts/access/Ownable.sol";
import {IERC20} from "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import {MerkleProof} from "@openzeppelin/contracts/utils/cryptography/MerkleProof.sol";
import {Pausable} from "@openzeppelin/contracts/utils/Pausable.sol";
import {ReentrancyGuard} from "@openzeppelin/contracts/utils/ReentrancyGuard.sol";

/// Pays the mining rewards of a period in the token, split four ways, against one Merkle
/// root per period. The contributor claims from their own account.
///
/// Leaf: keccak256 of the 240 packed bytes period (32), contributor (20), contributor
/// amount, developer amount, user amount, affiliator amount (32 each), developer, user,
/// affiliator (20 each), hashed once; inner nodes hash their children in sorted order.
/// Each non-zero share goes to its party; a zero share (such as that of a missing, zero-
/// address affiliator) is skipped.
contract MiningRewardDistributor is Ownable, Pausable, ReentrancyGuard {
    struct Claim {
        uint256 period;
        uint256 contributorAmount;
        uint256 developerAmount;
        uint256 userAmount;
        uint256 affiliatorAmount;
        address developer;
        address user;
        address affiliator;
    }

    IERC20 public immutable peltoToken;

    uint256 public currentPeriod;
    bytes32 public merkleRoot;
    mapping(uint256 => bytes32) public periodMerkleRoots;
    mapping(uint256 => mapping(address => bool)) public hasClaimed;
    uint256 public totalContributorRewards;
    uint256 public totalDeveloperRewards;
    uint256 public totalUserRewards;
    uint256 public totalAffiliatorRewards;

    event MerkleRootUpdated(uint256 indexed period, bytes32 oldRoot, bytes32 newRoot);
    event PeriodAdvanced(uint256 oldPeriod, uint256 newPeriod);
    event RewardClaimed(
        uint256 indexed period,
        address indexed contributor,
        address indexed user,
        uint256 contributorAmount,
        uint256 developerAmount,
        uint256 userAmount,
        uint256 affiliatorAmount,
        address developer,
        address affiliator
    );

    constructor(address peltoToken_) Ownable(msg.sender) {
        peltoToken = IERC20(peltoToken_);
    }

    function advancePeriod(bytes32 _merkleRoot) external onlyOwner {
        uint256 old = currentPeriod;
        currentPeriod = old + 1;
        merkleRoot = _merkleRoot;
        periodMerkleRoots[currentPeriod] = _merkleRoot;
        emit PeriodAdvanced(old, currentPeriod);
    }

    function setMerkleRoot(bytes32 _merkleRoot) external onlyOwner {
        _setRoot(currentPeriod, _merkleRoot);
    }

    function setMerkleRootForPeriod(uint256 _period, bytes32 _merkleRoot) external onlyOwner {
        _setRoot(_period, _merkleRoot);
    }

    function hasClaimedPeriod(uint256 period, address contributor) external view returns (bool) {
        return hasClaimed[period][contributor];
    }

    function getStats()
        external
        view
        returns (
            uint256 period,
            uint256 contributorRewards,
            uint256 developerRewards,
            uint256 userRewards,
            uint256 affiliatorRewards
        )
    {
        return (currentPeriod, totalContributorRewards, totalDeveloperRewards, totalUserRewards, totalAffiliatorRewards);
    }

    function claimReward(
        uint256 period,
        uint256 contributorAmount,
        uint256 developerAmount,
        uint256 userAmount,
        uint256 affiliatorAmount,
        address developer,
        address user,
        address affiliator,
        bytes32[] memory merkleProof
    ) public whenNotPaused nonReentrant {
        _claim(
            Claim(period, contributorAmount, developerAmount, userAmount, affiliatorAmount, developer, user, affiliator),
            merkleProof
        );
    }

    function claimMultiplePeriods(
        uint256[] memory periods,
        uint256[] memory contributorAmounts,
        uint256[] memory developerAmounts,
        uint256[] memory userAmounts,
        uint256[] memory affiliatorAmounts,
        address[] memory developers,
        address[] memory users,
        address[] memory affiliators,
        bytes32[][] memory merkleProofs
    ) public whenNotPaused nonReentrant {
        uint256 n = periods.length;
        require(
            contributorAmounts.length == n && developerAmounts.length == n && userAmounts.length == n &&
                affiliatorAmounts.length == n && developers.length == n && users.length == n &&
                affiliators.length == n && merkleProofs.length == n,
            "length mismatch"
        );
        for (uint256 i = 0; i < n; i++) {
            _claim(
                Claim(
                    periods[i],
                    contributorAmounts[i],
                    developerAmounts[i],
                    userAmounts[i],
                    affiliatorAmounts[i],
                    developers[i],
                    users[i],
                    affiliators[i]
                ),
                merkleProofs[i]
            );
        }
    }

    function pause() external onlyOwner {
        _pause();
    }

    function unpause() external onlyOwner {
        _unpause();
    }

    function _setRoot(uint256 period, bytes32 root) private {
        emit MerkleRootUpdated(period, periodMerkleRoots[period], root);
        periodMerkleRoots[period] = root;
        if (period == currentPeriod) merkleRoot = root;
    }

    function _leaf(Claim memory c) private view returns (bytes32) {
        return keccak256(
            abi.encodePacked(
                c.period,
                msg.sender,
                c.contributorAmount,
                c.developerAmount,
                c.userAmount,
                c.affiliatorAmount,
                c.developer,
                c.user,
                c.affiliator
            )
        );
    }

    function _claim(Claim memory c, bytes32[] memory proof) private {
        require(!hasClaimed[c.period][msg.sender], "already claimed");
        bytes32 root = periodMerkleRoots[c.period];
        require(root != bytes32(0), "no root for period");
        require(MerkleProof.verify(proof, root, _leaf(c)), "invalid proof");
        hasClaimed[c.period][msg.sender] = true;
        totalContributorRewards += c.contributorAmount;
        totalDeveloperRewards += c.developerAmount;
        totalUserRewards += c.userAmount;
        totalAffiliatorRewards += c.affiliatorAmount;
        _pay(msg.sender, c.contributorAmount);
        _pay(c.developer, c.developerAmount);
        _pay(c.user, c.userAmount);
        _pay(c.affiliator, c.affiliatorAmount);
        emit RewardClaimed(
            c.period,
            msg.sender,
            c.user,
            c.contributorAmount,
            c.developerAmount,
            c.userAmount,
            c.affiliatorAmount,
            c.developer,
            c.affiliator
        );
    }

    function _pay(address to, uint256 amount) private {
        if (amount == 0) return;
        require(peltoToken.transfer(to, amount), "transfer failed");
    }
}
