// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {Ownable} from "@openzeppelin/contracts/access/Ownable.sol";
import {IERC20} from "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import {SafeERC20} from "@openzeppelin/contracts/token/ERC20/utils/SafeERC20.sol";
import {ReentrancyGuard} from "@openzeppelin/contracts/utils/ReentrancyGuard.sol";

/// Takes stablecoin deposits: `deposit` pulls the amount from the caller (who approved it
/// before) and records it as a "Deposited" event. Only the owner withdraws.
contract PaymentVault is Ownable, ReentrancyGuard {
    using SafeERC20 for IERC20;

    IERC20 public immutable stablecoin;

    event Deposited(address indexed user, uint256 amount);
    event Withdrawn(address indexed to, uint256 amount);

    constructor(address _stablecoin, address initialOwner) Ownable(initialOwner) {
        stablecoin = IERC20(_stablecoin);
    }

    function deposit(uint256 _amount) external nonReentrant {
        stablecoin.safeTransferFrom(msg.sender, address(this), _amount);
        emit Deposited(msg.sender, _amount);
    }

    function withdraw(address _to, uint256 _amount) external onlyOwner nonReentrant {
        stablecoin.safeTransfer(_to, _amount);
        emit Withdrawn(_to, _amount);
    }
}
