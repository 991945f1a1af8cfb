// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {Ownable} from "@openzeppelin/contracts/access/Ownable.sol";
import {IERC20} from "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import {MerkleProof} from "@openzeppelin/contracts/utils/cryptography/MerkleProof.sol";
import {Pausable} from "@openzeppelin/contracts/utils/Pausable.sol";
import {ReentrancyGuard} from "@openzeppelin/contracts/utils/ReentrancyGuard.sol";

/// Pays deposit cashback in the token, period by period, against one Merkle root per period.
///
/// Leaf of a claim: keccak256(abi.encodePacked(uint256 period, address claimer,
/// uint256 peltoAmount)), 84 packed bytes hashed once; the claimer is the sender. Inner
/// nodes hash their two children in sorted order (OpenZeppelin's MerkleProof).
/// `advancePeriod` opens the next period with its root; the owner may also set the root of
/// any period. The contract pays from its own token balance.
contract DepositCashbackDistributor is Ownable, Pausable, ReentrancyGuard {
    IERC20 public immutable peltoToken;

    uint256 public currentPeriod;
    bytes32 public merkleRoot;
    mapping(uint256 => bytes32) public periodMerkleRoots;
    mapping(uint256 => mapping(address => bool)) public hasClaimed;
    mapping(address => bool) public hasClaimedAnyPeriod;
    uint256 public totalPeltoDistributed;
    uint256 public totalUsers;

    event CashbackClaimed(uint256 indexed period, address indexed user, uint256 peltoAmount);
    event MerkleRootUpdated(uint256 indexed period, bytes32 oldRoot, bytes32 newRoot);
    event PeriodAdvanced(uint256 indexed newPeriod, bytes32 merkleRoot);

    constructor(address peltoToken_) Ownable(msg.sender) {
        peltoToken = IERC20(peltoToken_);
    }

    function advancePeriod(bytes32 _merkleRoot) external onlyOwner {
        currentPeriod += 1;
        merkleRoot = _merkleRoot;
        periodMerkleRoots[currentPeriod] = _merkleRoot;
        emit PeriodAdvanced(currentPeriod, _merkleRoot);
    }

    function setMerkleRoot(bytes32 _merkleRoot) external onlyOwner {
        _setRoot(currentPeriod, _merkleRoot);
    }

    function setPeriodMerkleRoot(uint256 period, bytes32 _merkleRoot) external onlyOwner {
        _setRoot(period, _merkleRoot);
    }

    function getPeriodMerkleRoot(uint256 period) external view returns (bytes32) {
        return periodMerkleRoots[period];
    }

    function hasUserClaimed(uint256 period, address user) external view returns (bool) {
        return hasClaimed[period][user];
    }

    function getStats() external view returns (uint256 _currentPeriod, uint256 _totalPeltoDistributed, uint256 _totalUsers) {
        return (currentPeriod, totalPeltoDistributed, totalUsers);
    }

    function claimCashback(uint256 period, uint256 peltoAmount, bytes32[] calldata merkleProof)
        external
        whenNotPaused
        nonReentrant
    {
        _claim(period, peltoAmount, merkleProof);
    }

    function claimMultiplePeriods(uint256[] calldata periods, uint256[] calldata peltoAmounts, bytes32[][] calldata merkleProofs)
        external
        whenNotPaused
        nonReentrant
    {
        require(periods.length == peltoAmounts.length && periods.length == merkleProofs.length, "length mismatch");
        for (uint256 i = 0; i < periods.length; i++) {
            _claim(periods[i], peltoAmounts[i], merkleProofs[i]);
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

    function _claim(uint256 period, uint256 amount, bytes32[] calldata proof) private {
        require(!hasClaimed[period][msg.sender], "already claimed");
        bytes32 root = periodMerkleRoots[period];
        require(root != bytes32(0), "no root for period");
        bytes32 leaf = keccak256(abi.encodePacked(period, msg.sender, amount));
        require(MerkleProof.verifyCalldata(proof, root, leaf), "invalid proof");
        hasClaimed[period][msg.sender] = true;
        if (!hasClaimedAnyPeriod[msg.sender]) {
            hasClaimedAnyPeriod[msg.sender] = true;
            totalUsers += 1;
        }
        totalPeltoDistributed += amount;
        require(peltoToken.transfer(msg.sender, amount), "transfer failed");
        emit CashbackClaimed(period, msg.sender, amount);
    }
}
